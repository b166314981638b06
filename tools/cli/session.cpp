// The command's own transport session and its waits.
#include "session.h"

#include <cstdio>

#include "vesk_local.h"

namespace callhome_cli {

// A client session of this command's own, for the operations that send on
// the caller's handle.
int32_t open_session()
{
    vesk_bind_addr addr{};
    // The caller explains a failure from the transport's record.
    return vesk_bind(1, -1, &addr, "callhome command");
}

volatile sig_atomic_t g_stop = 0;

namespace {

void on_stop_signal(int) { g_stop = 1; }

} // namespace

void catch_stop_signals()
{
    struct sigaction sa {};
    sa.sa_handler = on_stop_signal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGHUP, &sa, nullptr); // a closed terminal stops it as cleanly as SIGTERM
}

// Receives the next message within at most `units` (in slices of one unit,
// so that SIGINT, SIGTERM and SIGHUP end the wait); false on time-out or stop.
bool receive_next(int32_t h, vesk_msg *msg, uint32_t units)
{
    for (uint32_t waited = 0; units == 0 || waited < units; ++waited) {
        if (g_stop) {
            return false;
        }
        uint32_t options[VESK_RECV_OPTION_WORDS] = {};
        options[0] = 1;
        options[2] = 1;
        if (vesk_recv(h, msg, options) != -1) {
            return true;
        }
    }
    return false;
}

} // namespace callhome_cli
