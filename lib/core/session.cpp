#include "session.h"

namespace callhome {

callhome_lib_state lib_state;

bool open_library_session()
{
    if (lib_state.session_bound != 0) {
        return true;
    }
    const vesk_bind_addr zero_addr{};
    lib_state.session_handle = vesk_bind(1, -1, &zero_addr, protocol::kSessionName);
    // A failed bind leaves the session closed (and -1 stored), so the next
    // need binds again; once bound, the handle is never -1.
    if (lib_state.session_handle == -1) {
        return false;
    }
    lib_state.session_bound = 0xFFFFFFFFu;
    return true;
}

namespace {

// The session a call runs on: `handle` as given, or for -1 the library's
// own session. False when that cannot open.
bool session_for(int32_t handle, int32_t *session)
{
    if (handle != -1) {
        *session = handle;
        return true;
    }
    if (!open_library_session()) {
        return false;
    }
    *session = lib_state.session_handle;
    return true;
}

} // namespace

int32_t callhome_send_noreply(int32_t handle, const void *payload, uint32_t len, uint32_t opcode)
{
    int32_t session;
    if (!session_for(handle, &session)) {
        return -1;
    }
    // The transport gets the address of a copy that lives for the call.
    const vesk_addr dest = protocol::kDestNoReply;
    return vesk_send(session, &dest, opcode, payload, len, nullptr, nullptr, 0);
}

int32_t callhome_send_recv(int32_t handle, const void *payload, uint32_t len, Reply *reply,
                           uint32_t opcode)
{
    RecvOptions options = RecvOptions::for_request(CALLHOME_RECV_TIMEOUT);
    int32_t session;
    if (!session_for(handle, &session)) {
        return reply->result_ = -1;
    }
    const vesk_addr dest = protocol::kDestService;
    vesk_msg sent{};
    if (vesk_send(session, &dest, opcode, payload, len, &sent, nullptr, 0) == -1) {
        return reply->result_ = -1;
    }
    const uint32_t token = vesk_rr_token_get(&sent);
    if (token == 0) {
        return reply->result_ = -1;
    }
    options.set_token(token);
    const bool received = vesk_recv(session, &reply->msg_, options.words) != -1;
    const bool sent_released = vesk_drop(session, &sent) != -1;
    if (received && !sent_released) {
        // The exchange fails with the reply in hand: it is released here,
        // through the caller's handle as every reply is, not leaked.
        (void)vesk_drop(reply->handle_, &reply->msg_);
        return reply->result_ = -1;
    }
    if (!received) {
        return reply->result_ = -1;
    }
    reply->held_ = true;
    return reply->result_ = 0;
}

int32_t callhome_client_send_recv(const void *payload, uint32_t len, Reply *reply, uint32_t opcode)
{
    RecvOptions options = RecvOptions::for_request(CALLHOME_RECV_TIMEOUT);
    if (!open_library_session()) {
        return reply->result_ = -1;
    }
    const int32_t session = lib_state.session_handle;
    const vesk_addr dest = protocol::kDestClient;
    vesk_msg sent{};
    if (vesk_send(session, &dest, opcode, payload, len, &sent, nullptr, 0) == -1) {
        return reply->result_ = -3;
    }
    const uint32_t token = vesk_rr_token_get(&sent);
    if (token == 0) {
        return reply->result_ = -4;
    }
    options.set_token(token);
    // The token is all the receive needs; the request is out either way.
    (void)vesk_drop(session, &sent);
    if (vesk_recv(session, &reply->msg_, options.words) == -1) {
        return reply->result_ = -5;
    }
    reply->held_ = true;
    return reply->result_ = 0;
}

int32_t send_to_service(int32_t handle, uint32_t opcode, const void *payload, uint32_t len,
                        vesk_msg *sent, const vesk_msg *answers)
{
    const vesk_addr dest = protocol::kDestService;
    return vesk_send(handle, &dest, opcode, payload, len, sent, answers, 0);
}

int32_t subscribe(int32_t handle, uint32_t opcode)
{
    // The options value the transport expects for a subscription.
    constexpr uint32_t kSubscribeOptions = 0x11;
    return vesk_options_set(handle, opcode, kSubscribeOptions);
}

} // namespace callhome
