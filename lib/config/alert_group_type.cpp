#include "alert_group_type.h"

#include <glib.h>

#include "callhome.h"
#include "protocol/callhome_protocol.h"
#include "core/session.h"
#include "core/wire.h"

namespace callhome {

// Needs kAgTypePayloadSize zeroed bytes from the caller: with a null name nothing is written after
// the type word, so stale buffer contents would go out in the name's place.
void alert_group_type_encode(uint8_t *payload, uint32_t type, const char *name)
{
    ByteWriter out(payload);
    out.put_u32(type);
    if (name != nullptr) {
        // A longer name is cut so that its terminator is the payload's last byte.
        out.put_cstr_cut(name, protocol::kAgNameMax);
    }
}

uint32_t alert_group_reply_word(const uint8_t *payload, uint32_t size)
{
    const ByteReader reply(payload, size);
    // Checked before the read, so a truncated or empty reply becomes an error code; bytes after
    // the first word are ignored.
    if (!reply.has(0, protocol::kAgReplyMin)) {
        return CALLHOME_ERR_BAD_REPLY;
    }
    return reply.u32_at(0);
}

uint32_t alert_group_type_request(int32_t handle, uint32_t type, const char *name, uint32_t opcode)
{
    // On the stack: the exchange keeps nothing of it.
    uint8_t payload[protocol::kAgTypePayloadSize] = {};
    alert_group_type_encode(payload, type, name);

    Reply reply(handle);
    if (callhome_send_recv(handle, payload, sizeof payload, &reply, opcode) != 0) {
        return CALLHOME_ERR_IPC;
    }
    const ByteReader body = reply.payload();
    const uint32_t word = alert_group_reply_word(body.at(0), static_cast<uint32_t>(body.size()));
    // A failed release of the reply is not the caller's concern: the result
    // word is the service's answer either way.
    (void)reply.release();
    return word;
}

namespace {

void build_type_payload(uint32_t type, const char *name, uint8_t **buf_out, uint32_t *len_out)
{
    *len_out = protocol::kAgTypePayloadSize;
    // Ownership passes to the caller, who releases the block with g_free.
    auto *payload = static_cast<uint8_t *>(g_malloc0(protocol::kAgTypePayloadSize));
    alert_group_type_encode(payload, type, name);
    *buf_out = payload;
}

void type_request(int32_t handle, uint32_t type, const char *name, uint32_t opcode,
                  uint32_t *result)
{
    const uint32_t word = alert_group_type_request(handle, type, name, opcode);
    // A null result drops only the word; the exchange has already run by this point.
    if (result != nullptr) {
        *result = word;
    }
}

void parse_reply(const uint8_t *payload, uint32_t size, uint32_t *result)
{
    if (result == nullptr) {
        return;
    }
    *result = alert_group_reply_word(payload, size);
}

} // namespace
} // namespace callhome

extern "C" {

void callhome_alert_group_type_build_vesk(uint32_t type, const char *name, uint8_t **buf_out,
                                          uint32_t *len_out)
{
    callhome::build_type_payload(type, name, buf_out, len_out);
}

void callhome_add_alert_group_type(int32_t handle, uint32_t type, const char *name,
                                   uint32_t *result)
{
    callhome::type_request(handle, type, name, CALLHOME_OPC_AG_TYPE_ADD, result);
}

void callhome_delete_alert_group_type(int32_t handle, uint32_t type, const char *name,
                                      uint32_t *result)
{
    callhome::type_request(handle, type, name, CALLHOME_OPC_AG_TYPE_DELETE, result);
}

void callhome_parse_alert_group_type_reply(const uint8_t *payload, uint32_t size, uint32_t *result)
{
    callhome::parse_reply(payload, size, result);
}

} // extern "C"
