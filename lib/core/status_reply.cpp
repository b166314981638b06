#include "status_reply.h"

#include <string.h>

#include "protocol/callhome_protocol.h"
#include "session.h"

namespace callhome {

bool copy_status_reply(const ByteReader &reply, callhome_reply *out)
{
    if (!reply.has(0, protocol::kStatusSize)) {
        return false;
    }
    memcpy(out->status, reply.at(0), protocol::kStatusSize);
    // Cannot wrap after the check above. A 4-byte reply leaves room 0 and an empty text; a 10-byte
    // one allows 6 characters.
    size_t room = reply.size() - protocol::kStatusTextOffset;
    if (room > kReplyTextMax) {
        room = kReplyTextMax;
    }
    const auto *text = reinterpret_cast<const char *>(reply.at(protocol::kStatusTextOffset));
    const size_t n = strnlen(text, room);
    memcpy(out->text, text, n);
    out->text[n] = '\0';
    return true;
}

namespace {

void write_exchange_status(callhome_reply *reply, int32_t result)
{
    store_u32_be(reply->status, static_cast<uint32_t>(result));
}

} // namespace

void fail_status_reply(callhome_reply *reply)
{
    if (reply != nullptr) {
        reply->text[0] = '\0';
        write_exchange_status(reply, -1);
    }
}

StatusExchangeResult status_exchange(int32_t handle, const void *payload, uint32_t len,
                                     uint32_t opcode, callhome_reply *reply)
{
    // Emptied before sending, so a failure leaves no text from an earlier use of the buffer.
    reply->text[0] = '\0';
    Reply received(handle);
    write_exchange_status(reply, callhome_send_recv(handle, payload, len, &received, opcode));
    if (!received.received()) {
        return {-1, -1};
    }
    if (!copy_status_reply(received.payload(), reply)) {
        write_exchange_status(reply, -1);
        return {-1, received.release()};
    }
    // Released explicitly, since the destructor would discard the result.
    return {0, received.release()};
}

} // namespace callhome
