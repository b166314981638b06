#include "session.h"

namespace callhome {

callhome_lib_state lib_state;

bool open_library_session()
{
    if (lib_state.session_bound != 0) {
        return true;
    }
    const vesk_bind_addr zero_addr{};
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

// What tells the two request/reply exchanges apart. Both send a request,
// take its token and receive the reply bearing it; they differ in the
// destination, in when the record of the sent request is released, and in
// their failure results.
//
// The token is all a receive needs, and it stays valid once the sent record
// is released. The client exchange therefore releases the sent record as
// soon as it has the token, before what can be a long wait for the relayed
// answer, and ignores the release's result: the request is out either way.
// The service exchange holds the sent record until the reply is in (or the
// receive failed) and counts its release: a failed release fails the
// exchange. Both orders are part of the call sequence that programs and
// tests watching the transport see, so each route keeps its own.
struct Route {
    vesk_addr dest;
    bool release_sent_before_receive;
    int32_t bind_failed;
    int32_t no_session;
    int32_t send_failed;
    int32_t no_token;
    int32_t receive_failed;
};

constexpr Route kServiceRoute = {
    .dest = CALLHOME_DEST_SERVICE,
    .release_sent_before_receive = false,
    .bind_failed = -1,
    .no_session = -1,
    .send_failed = -1,
    .no_token = -1,
    .receive_failed = -1,
};
constexpr Route kClientRoute = {
    .dest = CALLHOME_DEST_CLIENT,
    .release_sent_before_receive = true,
    .bind_failed = kClientBindFailed,
    .no_session = kClientNoSession,
    .send_failed = kClientSendFailed,
    .no_token = kClientNoToken,
    .receive_failed = kClientReceiveFailed,
};

// The one request/reply exchange. `handle` is the caller's session, or -1
// for the library's (the client route always passes -1).
int32_t exchange(const Route &route, int32_t handle, const void *payload, uint32_t len,
                 vesk_msg *reply, uint32_t opcode)
{
    RecvOptions options = RecvOptions::for_request(CALLHOME_RECV_TIMEOUT);
    int32_t h;
    if (!resolve_handle(handle, &h)) {
        return route.bind_failed;
    }
    // Opening the session never leaves the handle -1 behind it; the guard
    // keeps a bad handle from reaching the transport all the same.
    if (h == -1) {
        return route.no_session;
    }
    // The transport gets the address of a copy that lives for the call.
    const vesk_addr dest = route.dest;
    vesk_msg sent{};
    if (vesk_send(h, &dest, opcode, payload, len, &sent, nullptr, 0) == -1) {
        return route.send_failed;
    }
    // Without a token there is no reply to wait for, and nothing the
    // library may release.
    const uint32_t token = vesk_rr_token_get(&sent);
    if (token == 0) {
        return route.no_token;
    }
    options.set_token(token);

    if (route.release_sent_before_receive) {
        (void)vesk_drop(h, &sent);
        return vesk_recv(h, reply, options.words) == -1 ? route.receive_failed : 0;
    }
    if (vesk_recv(h, reply, options.words) == -1) {
        (void)vesk_drop(h, &sent);
        return route.receive_failed;
    }
    if (vesk_drop(h, &sent) == -1) {
        // Callers take a failure as "nothing received" and never release the
        // reply, so it is released here rather than leaked, through the
        // caller's handle (-1 included) as every received reply is.
        (void)vesk_drop(handle, reply);
        return -1;
    }
    return 0;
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
    return exchange(kServiceRoute, handle, payload, len, reply, opcode);
}

int32_t callhome_client_send_recv(const void *payload, uint32_t len, vesk_msg *reply,
                                  uint32_t opcode)
{
    return exchange(kClientRoute, -1, payload, len, reply, opcode);
}

Reply service_exchange(int32_t handle, const void *payload, uint32_t len, uint32_t opcode)
{
    return Reply(handle, [&](vesk_msg *record) {
        return callhome_send_recv(handle, payload, len, record, opcode);
    });
}

Reply client_exchange(int32_t release_handle, const void *payload, uint32_t len, uint32_t opcode)
{
    return Reply(release_handle, [&](vesk_msg *record) {
        return callhome_client_send_recv(payload, len, record, opcode);
    });
}

int32_t send_to_service(int32_t handle, uint32_t opcode, const void *payload, uint32_t len,
                        vesk_msg *sent, const vesk_msg *answers)
{
    const vesk_addr dest = CALLHOME_DEST_SERVICE;
    return vesk_send(handle, &dest, opcode, payload, len, sent, answers, 0);
}

int32_t subscribe(int32_t handle, uint32_t opcode)
{
    // The options value the transport expects for a subscription.
    constexpr uint32_t kSubscribeOptions = 0x11;
    return vesk_options_set(handle, opcode, kSubscribeOptions);
}

} // namespace callhome
