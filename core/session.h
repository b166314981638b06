// The library's process-wide state, its own transport session and the three
// exchanges every operation goes through.
#pragma once

#include <stdint.h>

#include "callhome.h"
#include "vesk.h"

namespace callhome {

struct callhome_lib_state {
    uint32_t session_bound;   // 0 until the library's session is open, then all ones
    int32_t session_handle;   // what the latest vesk_bind returned, -1 included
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

// Request to the client-relay destination, always on the library session.
// 0: `reply` holds the reply. -1 session cannot open, -2 session handle is
// -1, -3 send failed, -4 token 0, -5 receive failed; nothing is held.
int32_t callhome_client_send_recv(const void *payload, uint32_t len, vesk_msg *reply,
                                  uint32_t opcode);

} // namespace callhome
