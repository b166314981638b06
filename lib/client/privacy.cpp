// Privacy notifications: the caller's session subscribes to them, and the
// caller's receive loop hands each received message to the dispatcher, which
// passes a notification's value to the one registered callback.
#include <stdint.h>

#include "callhome.h"
#include "protocol/callhome_protocol.h"
#include "core/session.h"
#include "core/wire.h"

namespace callhome {
namespace {

using protocol::kPrivacyValueOffset;
using protocol::kPrivacyValueSize;

int register_privacy_callback(int32_t handle, call_home_privacy_cb cb)
{
    const int32_t r = subscribe(handle, CALLHOME_OPC_PRIVACY_NOTIFY);
    if (r != -1) {
        lib_state.privacy_cb = cb;
    }
    return r;
}

int dispatch_message(const vesk_msg *msg)
{
    if (message_opcode(msg) != CALLHOME_OPC_PRIVACY_NOTIFY) {
        return -1;
    }
    // From here the message is a privacy notification and is consumed, even
    // when it carries no usable value or nobody listens.
    const ByteReader payload = message_payload(msg);
    if (!payload.has(kPrivacyValueOffset, kPrivacyValueSize) || lib_state.privacy_cb == nullptr) {
        return 0;
    }
    lib_state.privacy_cb(payload.u16_at(kPrivacyValueOffset));
    return 0;
}

} // namespace
} // namespace callhome

extern "C" {

int call_home_reg_cb_for_privacy(int32_t handle, call_home_privacy_cb cb)
{
    return callhome::register_privacy_callback(handle, cb);
}

int call_home_process_msg(const vesk_msg *msg) { return callhome::dispatch_message(msg); }

} // extern "C"
