// The library's process-wide state, its own transport session, the three
// exchanges every operation goes through, and the direct sends and the
// subscription that pass the caller's handle on. Every transport call that
// sends, receives or releases is made here.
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

inline constexpr const char *CALLHOME_SESSION_NAME = "callhome lib session";

// Opens the library's session unless it is open already. False when the
// bind failed; the next call binds again.
bool open_library_session();

// One send to the no-reply destination; handle -1 = library session.
// Returns the send's result unchanged, or -1 when the session cannot open.
int32_t callhome_send_noreply(int32_t handle, const void *payload, uint32_t len, uint32_t opcode);

// Request to the service destination and its reply into `reply`; handle -1 =
// library session. 0: `reply` holds the reply, which the caller releases.
// -1: nothing is held.
int32_t callhome_send_recv(int32_t handle, const void *payload, uint32_t len, vesk_msg *reply,
                           uint32_t opcode);

// Results of callhome_client_send_recv: which step failed.
enum ClientExchangeResult : int32_t {
    kClientExchangeOk = 0,
    kClientBindFailed = -1,    // the library session cannot be opened; nothing sent
    kClientNoSession = -2,     // the session handle is -1; nothing sent
    kClientSendFailed = -3,    // the send failed
    kClientNoToken = -4,       // the request has no token; its record is kept
    kClientReceiveFailed = -5, // no reply within the time limit, or the receive failed
};

// Request to the client-relay destination, always on the library session.
// 0: `reply` holds the reply, which the caller releases. Otherwise one of
// the failures above; nothing is held.
int32_t callhome_client_send_recv(const void *payload, uint32_t len, vesk_msg *reply,
                                  uint32_t opcode);

// A received reply, held where the transport filled it and released
// exactly once through the handle the operation's caller passed (which may
// be -1, or another session than the one that received it), by release()
// or at the end of the scope.
class Reply {
public:
    // Runs `receive(record)`, an exchange that fills `record` and returns 0
    // when it holds a reply, and keeps its result.
    template <typename Receive>
    Reply(int32_t release_handle, Receive &&receive)
        : held_(Received{release_handle, {}}, [&](Received *r) {
              result_ = receive(&r->msg);
              return result_ == 0;
          })
    {}

    // True when a reply arrived; result() is the exchange's result either way.
    bool received() const { return held_.held(); }
    int32_t result() const { return result_; }

    const vesk_msg *record() const { return &held_.get().msg; }
    ByteReader payload() const { return message_payload(record()); }

    // Releases the reply now; -1 when none is held or the release failed.
    int32_t release() { return held_.release(); }

private:
    struct Received {
        int32_t release_handle;
        vesk_msg msg;
    };
    static int32_t drop(Received &r) { return vesk_drop(r.release_handle, &r.msg); }

    int32_t result_ = -1; // set while held_ is constructed, so declared first
    Owned<Received, drop> held_;
};

// callhome_send_recv on `handle` (-1 = library session), the reply released
// through `handle` as given.
Reply service_exchange(int32_t handle, const void *payload, uint32_t len, uint32_t opcode);

// callhome_client_send_recv, on the library session; the reply is released
// through `release_handle`, the operation's caller's handle.
Reply client_exchange(int32_t release_handle, const void *payload, uint32_t len, uint32_t opcode);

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
