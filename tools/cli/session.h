// The command's own transport session, for the subcommands that send on the
// caller's handle or wait for messages, and the stop signals that end a wait.
#pragma once

#include <signal.h>

#include <cstdint>

#include "vesk.h"

namespace callhome_cli {

// A client session of the command's own; -1 when none can be opened (the
// transport's last failure says why).
int32_t open_session();

// Set by SIGINT, SIGTERM and SIGHUP once catch_stop_signals() ran.
extern volatile sig_atomic_t g_stop;
void catch_stop_signals();

// Receives the next message within at most `units` (in slices of one unit,
// so that SIGINT, SIGTERM and SIGHUP end the wait; 0: no limit); false on time-out
// or stop.
bool receive_next(int32_t h, vesk_msg *msg, uint32_t units);

} // namespace callhome_cli
