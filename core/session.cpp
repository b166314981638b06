/*
 * Carries messages over either a caller's session or one shared library session, which is opened
 * on first use and then kept in lib_state. A request/reply exchange sends, takes the token from
 * the sent record, and puts it in the receive options so that the reply to that request is the one
 * awaited. The sent record and the reply are separate records, each with its own drop.
 */
#include "session.h"

#include "transport.h"

namespace callhome {

callhome_lib_state lib_state;

bool open_library_session()
{
    if (lib_state.session_bound != 0) {
        return true;
    }
    const vesk_bind_addr zero_addr{};
    // The handle is stored even when the bind fails, but session_bound stays 0, so the next call
    // tries again instead of using -1.
    lib_state.session_handle = vesk_bind(1, -1, &zero_addr, CALLHOME_SESSION_NAME);
    if (lib_state.session_handle == -1) {
        return false;
    }
    lib_state.session_bound = 0xFFFFFFFFu;
    return true;
}

namespace {

// Handle -1 names the library's own session; any other handle is used as is.
bool resolve_handle(int32_t handle, int32_t *effective)
{
    if (handle != -1) {
        *effective = handle;
        return true;
    }
    if (!open_library_session()) {
        return false;
    }
    *effective = lib_state.session_handle;
    return true;
}

} // namespace

int32_t callhome_send_noreply(int32_t handle, const void *payload, uint32_t len, uint32_t opcode)
{
    int32_t h;
    if (!resolve_handle(handle, &h)) {
        return -1;
    }
    const vesk_addr dest = CALLHOME_DEST_NOREPLY;
    return vesk_send(h, &dest, opcode, payload, len, nullptr, nullptr, 0);
}

int32_t callhome_send_recv(int32_t handle, const void *payload, uint32_t len, vesk_msg *reply,
                           uint32_t opcode)
{
    // The token is added later, since it exists only once the request has been sent.
    RecvOptions options = RecvOptions::for_request(CALLHOME_RECV_TIMEOUT);
    int32_t h;
    if (!resolve_handle(handle, &h)) {
        return -1;
    }
    const vesk_addr dest = CALLHOME_DEST_SERVICE;
    vesk_msg sent{};
    if (vesk_send(h, &dest, opcode, payload, len, &sent, nullptr, 0) == -1) {
        return -1;
    }
    const uint32_t token = vesk_rr_token_get(&sent);
    if (token == 0) {
        return -1;
    }
    options.set_token(token);
    // The sent record is held across the wait here and dropped on both outcomes, unlike in
    // callhome_client_send_recv, which drops it before receiving.
    if (vesk_recv(h, reply, options.words) == -1) {
        (void)vesk_drop(h, &sent);
        return -1;
    }
    if (vesk_drop(h, &sent) == -1) {
        // Callers take -1 as "nothing received" and never release the reply,
        // so release it here rather than leak it, through the caller's handle
        // (-1 included) as every received reply is.
        (void)vesk_drop(handle, reply);
        return -1;
    }
    return 0;
}

int32_t callhome_client_send_recv(const void *payload, uint32_t len, vesk_msg *reply,
                                  uint32_t opcode)
{
    RecvOptions options = RecvOptions::for_request(CALLHOME_RECV_TIMEOUT);
    if (lib_state.session_bound == 0 && !open_library_session()) {
        return -1;
    }
    const int32_t h = lib_state.session_handle;
    if (h == -1) {
        return -2;
    }
    const vesk_addr dest = CALLHOME_DEST_CLIENT;
    vesk_msg sent{};
    if (vesk_send(h, &dest, opcode, payload, len, &sent, nullptr, 0) == -1) {
        return -3;
    }
    const uint32_t token = vesk_rr_token_get(&sent);
    if (token == 0) {
        return -4;
    }
    // The token is already copied into the options, so the record is no longer needed; a failed
    // drop is ignored and does not end the exchange.
    options.set_token(token);
    (void)vesk_drop(h, &sent);
    if (vesk_recv(h, reply, options.words) == -1) {
        return -5;
    }
    return 0;
}

} // namespace callhome
