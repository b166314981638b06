// The GLib main context inside the simulator's poll(2) loop.
#include "main_context.h"

namespace callhome_sim {

MainContextPoll::MainContextPoll() : ctx_(g_main_context_default())
{
    // GLib wants the thread that prepares, queries, checks and dispatches a context to own it, so
    // it is held for this object's lifetime.
    acquired_ = g_main_context_acquire(ctx_) != FALSE;
}

MainContextPoll::~MainContextPoll()
{
    if (acquired_) {
        g_main_context_release(ctx_);
    }
}

void MainContextPoll::prepare(std::vector<pollfd> &fds, int *timeout_ms)
{
    g_main_context_prepare(ctx_, &max_priority_);
    gint timeout = -1;
    gfds_.resize(8);
    for (;;) {
        // The query returns how many descriptors there are even when the array is too small: 11
        // for 8 places grows the array to 11, and the query is repeated.
        const gint n = g_main_context_query(ctx_, max_priority_, &timeout, gfds_.data(),
                                            static_cast<gint>(gfds_.size()));
        if (static_cast<size_t>(n) <= gfds_.size()) {
            gfds_.resize(static_cast<size_t>(n));
            break;
        }
        gfds_.resize(static_cast<size_t>(n));
    }
    for (const GPollFD &g : gfds_) {
        fds.push_back({g.fd, static_cast<short>(g.events), 0});
    }
    if (timeout >= 0 && (*timeout_ms < 0 || timeout < *timeout_ms)) {
        *timeout_ms = timeout;
    }
}

void MainContextPoll::dispatch(const std::vector<pollfd> &fds, size_t first)
{
    // prepare appended the descriptors in the order of gfds_, so entry i belongs to fds[first +
    // i]; the caller must not reorder them in between.
    for (size_t i = 0; i < gfds_.size() && first + i < fds.size(); ++i) {
        gfds_[i].revents = static_cast<gushort>(fds[first + i].revents);
    }
    if (g_main_context_check(ctx_, max_priority_, gfds_.data(), static_cast<gint>(gfds_.size()))) {
        g_main_context_dispatch(ctx_);
    }
}

} // namespace callhome_sim
