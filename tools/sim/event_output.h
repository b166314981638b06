// The simulator's standard output, which never holds up serving or
// stopping: lines wait in a bounded queue and go out in batches as fast as
// the reader takes them; past the bound the oldest "received" lines are
// dropped (and counted) to make room.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>

namespace callhome_sim {

class EventOutput {
public:
    // Bytes queued at most; beyond it lines are dropped, "received" first.
    static constexpr size_t kMaxQueuedBytes = 4u << 20;
    // A batch this large is written at once rather than at the end of the
    // serving loop's round.
    static constexpr size_t kBatchBytes = 64u << 10;

    // The one output of the process, as standard output is.
    static EventOutput &get();

    // Writes to `fd` (standard output) from now on. A pipe or FIFO is
    // reopened without blocking onto the same descriptor, so that this
    // process's writes never wait (the open file it shared with others
    // keeps its flags); a socket is
    // sent to without waiting; anything else (a file, a terminal) is
    // written as it is.
    void open(int fd);

    // Queues one line (with its newline); `droppable` for a "received" line.
    void add(std::string line, bool droppable);

    // Writes what the reader takes now; true once nothing is left.
    bool flush();

    // Waits for the reader to take what is left, giving up once it has
    // taken nothing for `idle_ms` or after `total_ms` in all; the lines not
    // written are counted as dropped.
    void finish(int idle_ms, int total_ms);

    bool pending() const { return !lines_.empty(); }
    // The descriptor to poll for room while lines are pending.
    int fd() const { return fd_; }
    uint64_t dropped() const { return dropped_; }

private:
    struct Line {
        std::string text;
        bool droppable;
    };

    // Makes room below the bound: the oldest droppable lines go first, then,
    // if that is not enough, the oldest of any kind; never the line being
    // written.
    void make_room();
    // One write of as many queued lines as fit; the bytes written, 0 when
    // the reader takes none now, -1 on a failure.
    long write_some();

    int fd_ = 1;
    bool send_ = false;   // a socket: sendmsg without waiting
    bool failed_ = false; // a write failed: lines are no longer written
    std::deque<Line> lines_;
    size_t front_written_ = 0; // bytes of the first line already written
    size_t queued_bytes_ = 0;
    uint64_t dropped_ = 0;
};

} // namespace callhome_sim
