// The library's process-wide state, its own transport session, the three
// exchanges (the no-reply send and the two request/reply routes), and the
// direct sends and the subscription that pass the caller's handle on. Every
// transport call that sends, receives or releases is made here.
#pragma once

#include <stdint.h>

#include "callhome.h"
#include "transport.h"
#include "vesk.h"

namespace callhome {

struct callhome_lib_state {
    uint32_t session_bound; // 0 until the library's session is open, then all ones
    int32_t session_handle; // what the latest vesk_bind returned, -1 included
    call_home_privacy_cb privacy_cb;
};

// Zero when the library is loaded; never reset.
extern callhome_lib_state lib_state;

// Opens the library's session unless it is open already. False when the
// bind failed; the next call binds again.
bool open_library_session();

// One send to the no-reply destination; `handle` -1 = library session.
// Returns the send's result unchanged, or -1 when the session cannot open.
int32_t callhome_send_noreply(int32_t handle, const void *payload, uint32_t len, uint32_t opcode);

// The reply of a request/reply exchange, which it owns: filled by
// callhome_send_recv or callhome_client_send_recv and released exactly once,
// through the handle the operation's caller passed (which may be -1, or
// another session than the one that received it), by release() or at the
// end of the scope. Never copied or moved, so the record keeps its address
// while the transport knows it.
class Reply {
public:
    // `handle`: the caller's, through which the reply is released.
    explicit Reply(int32_t handle) : handle_(handle) {}

    Reply(const Reply &) = delete;
    Reply &operator=(const Reply &) = delete;
    Reply(Reply &&) = delete;
    Reply &operator=(Reply &&) = delete;
    ~Reply() { (void)release(); }

    bool received() const { return held_; }
    int32_t result() const { return result_; }
    const vesk_msg *record() const { return &msg_; }
    ByteReader payload() const { return message_payload(&msg_); }

    // Releases the reply now; -1 when none is held or the release failed.
    int32_t release()
    {
        if (!held_) {
            return -1;
        }
        held_ = false;
        return vesk_drop(handle_, &msg_);
    }

private:
    friend int32_t callhome_send_recv(int32_t handle, const void *payload, uint32_t len,
                                      Reply *reply, uint32_t opcode);
    friend int32_t callhome_client_send_recv(const void *payload, uint32_t len, Reply *reply,
                                             uint32_t opcode);

    int32_t handle_;
    int32_t result_ = -1;
    bool held_ = false;
    vesk_msg msg_{};
};

// Both request/reply exchanges send, take the request's token and receive
// the reply bearing it within CALLHOME_RECV_TIMEOUT into `reply`; only a
// token names the reply, so without one there is nothing to wait for and
// the sent record is not released. Each returns its result, which
// reply->result() keeps too.

// To the service on `handle` (-1 = library session). The sent record is
// held until the receive is over, and a failed release of it fails the
// exchange, dropping the reply. 0: `reply` holds the reply; -1: nothing is
// held.
int32_t callhome_send_recv(int32_t handle, const void *payload, uint32_t len, Reply *reply,
                           uint32_t opcode);

// To the client-relay endpoint, always on the library session. The sent
// record is released as soon as the token is taken, before what can be a
// long wait for the relayed answer; that release's result does not count.
// 0: `reply` holds the reply; otherwise the failed step, nothing held: -1
// the library session cannot open; -3 the send failed; -4 no token; -5 the
// receive failed.
int32_t callhome_client_send_recv(const void *payload, uint32_t len, Reply *reply, uint32_t opcode);

// A direct send to the service, on the caller's handle as given (-1 included:
// the library session is never opened for it); nothing is awaited. `sent`
// receives the sent record when the caller collects the reply itself (the
// _nb forms); `answers` is the received request this message answers.
// Returns the send's result unchanged.
int32_t send_to_service(int32_t handle, uint32_t opcode, const void *payload, uint32_t len,
                        vesk_msg *sent, const vesk_msg *answers);

// Asks the transport to deliver messages bearing `opcode` to `handle`.
// Returns the transport's result unchanged (-1 on failure).
int32_t subscribe(int32_t handle, uint32_t opcode);

} // namespace callhome
