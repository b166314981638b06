// Client message relay and service enable: one exchange each with the
// service's client-relay endpoint, always on the library's own session. The
// caller's handle only releases the reply.
#include <stdint.h>
#include <string.h>

#include "callhome.h"
#include "protocol/callhome_protocol.h"
#include "core/session.h"
#include "core/wire.h"

namespace callhome {
namespace {

using protocol::kClientMsgFixedSize;
using protocol::kClientMsgThirdField;
using protocol::kClientMsgThirdFieldSize;
using protocol::kEnableReplyMin;
using protocol::kRelayReplyHeaderSize;

struct ClientMsgLayout {
    uint32_t text1_size; // L1: text1 and its terminator
    uint32_t text2_size; // L2: text2 and its terminator
    uint32_t body_size;  // B
    uint32_t total;      // B + L1 + L2 + 26
};

bool client_msg_valid(const call_home_client_msg *msg)
{
    return msg != nullptr && msg->text1 != nullptr && msg->text2 != nullptr &&
           msg->text2[0] != '\0' && msg->body != nullptr && msg->body_len != 0;
}

// Sizes the request in 64 bits; false when its total length, or a length
// word, would not fit the 32-bit fields of the request.
bool client_msg_layout(const call_home_client_msg &msg, ClientMsgLayout *out)
{
    const uint64_t l1 = uint64_t{strlen(msg.text1)} + 1;
    const uint64_t l2 = uint64_t{strlen(msg.text2)} + 1;
    const uint64_t total = uint64_t{msg.body_len} + l1 + l2 + kClientMsgFixedSize;
    if (total > UINT32_MAX) {
        return false;
    }
    // Every part is at most the total, so these narrowings are exact.
    *out = {static_cast<uint32_t>(l1), static_cast<uint32_t>(l2), msg.body_len,
            static_cast<uint32_t>(total)};
    return true;
}

// Writes the request into `buf`, zero-filled and `layout.total` bytes long;
// the final zero byte after the body is that fill.
void encode_client_msg(const call_home_client_msg &msg, const ClientMsgLayout &layout, uint8_t *buf)
{
    ByteWriter w(buf);
    w.put_u32(layout.text1_size);
    w.put_u32(layout.text2_size);
    w.put_u32(kClientMsgThirdFieldSize);
    w.put_u32(layout.body_size + 1);
    w.put_bytes(msg.text1, layout.text1_size);
    w.put_bytes(msg.text2, layout.text2_size);
    w.put_bytes(kClientMsgThirdField, kClientMsgThirdFieldSize);
    w.put_bytes(msg.body, layout.body_size);
}

// The service's status word as the int the relay returns, bit for bit.
constexpr int status_result(uint32_t status) { return static_cast<int>(status); }

int send_client_msg(int32_t handle, const call_home_client_msg *msg, void **data_out,
                    uint32_t *len_out, call_home_alloc_fn alloc_fn)
{
    if (alloc_fn == nullptr || data_out == nullptr || len_out == nullptr ||
        !client_msg_valid(msg)) {
        return CALL_HOME_CLIENT_ERR_INVALID_PARAM;
    }
    ClientMsgLayout layout;
    if (!client_msg_layout(*msg, &layout)) {
        return CALL_HOME_CLIENT_ERR_INVALID_PARAM;
    }
    *len_out = 0;
    *data_out = nullptr;

    // Declared before the reply, so the reply is released first and the
    // request buffer freed after it, on every path.
    GOwned<uint8_t> request(static_cast<uint8_t *>(g_malloc0(layout.total)));
    encode_client_msg(*msg, layout, request.get());

    Reply reply(handle);
    if (callhome_client_send_recv(request.get(), layout.total, &reply, CALLHOME_OPC_CLIENT_MSG) !=
        0) {
        return CALL_HOME_CLIENT_ERR_IPC_CONNECT;
    }

    // A reply too short for its header, or announcing more answer data than
    // it carries, is not trusted: nothing is allocated or handed over.
    const ByteReader payload = reply.payload();
    if (!payload.has(0, kRelayReplyHeaderSize)) {
        return CALL_HOME_CLIENT_ERR_IPC_CONNECT;
    }
    const uint32_t status = payload.u32_at(0);
    const uint32_t answer_len = payload.u32_at(4);
    if (!payload.has(kRelayReplyHeaderSize, answer_len)) {
        return CALL_HOME_CLIENT_ERR_IPC_CONNECT;
    }

    *len_out = answer_len;
    void *answer = alloc_fn(answer_len);
    *data_out = answer;
    if (answer == nullptr) {
        *len_out = 0;
        return CALL_HOME_CLIENT_ERR_NO_MEMORY;
    }
    ByteWriter(static_cast<uint8_t *>(answer))
        .put_bytes(payload.at(kRelayReplyHeaderSize), answer_len);
    return status_result(status);
}

int service_turn_on(int32_t handle)
{
    Reply reply(handle);
    if (callhome_client_send_recv(nullptr, 0, &reply, CALLHOME_OPC_SERVICE_TURN_ON) != 0) {
        return CALL_HOME_CLIENT_ERR_IPC_CONNECT;
    }
    const ByteReader payload = reply.payload();
    if (!payload.has(0, kEnableReplyMin)) {
        return CALL_HOME_CLIENT_ERR_IPC_CONNECT;
    }
    return status_result(payload.u32_at(0));
}

// Kept for callers built against older releases: messages now go through
// call_home_send_client_msg, so there is nothing to send here.
int send_one_http_msg() { return 0; }

} // namespace
} // namespace callhome

extern "C" {

int call_home_send_client_msg(int32_t handle, const call_home_client_msg *msg, void **data_out,
                              uint32_t *len_out, call_home_alloc_fn alloc_fn)
{
    return callhome::send_client_msg(handle, msg, data_out, len_out, alloc_fn);
}

int call_home_service_turn_on(int32_t handle) { return callhome::service_turn_on(handle); }

int call_home_client_send_one_http_msg(void) { return callhome::send_one_http_msg(); }

} // extern "C"
