// The GLib main context inside the simulator's own poll(2) loop: its
// descriptors join the loop's, its next timeout bounds the loop's wait, and
// what became ready is dispatched after the poll. HTTP requests of the relay
// run on it, so the loop goes on serving while they are in flight.
#pragma once

#include <poll.h>

#include <cstddef>
#include <vector>

#include <glib.h>

namespace callhome_sim {

class MainContextPoll {
public:
    MainContextPoll();
    ~MainContextPoll();
    MainContextPoll(const MainContextPoll &) = delete;
    MainContextPoll &operator=(const MainContextPoll &) = delete;

    // Appends the context's descriptors to `fds` and lowers `*timeout_ms`
    // (-1: none) to the context's own.
    void prepare(std::vector<pollfd> &fds, int *timeout_ms);
    // After the poll: hands back what it found for the descriptors from
    // `first` on (those appended by prepare) and dispatches.
    void dispatch(const std::vector<pollfd> &fds, size_t first);

private:
    GMainContext *ctx_;
    std::vector<GPollFD> gfds_;
    gint max_priority_ = 0;
    bool acquired_ = false;
};

} // namespace callhome_sim
