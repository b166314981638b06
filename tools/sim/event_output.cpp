// The simulator's standard output: a bounded queue of lines, written in
// batches without waiting.
#include "event_output.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <utility>

#include "events.h"

namespace callhome_sim {

namespace {

constexpr size_t kMaxIov = 256; // lines per write

} // namespace

EventOutput &EventOutput::get()
{
    static EventOutput output;
    return output;
}

void EventOutput::open(int fd)
{
    fd_ = fd;
    struct stat st {};
    if (fstat(fd, &st) != 0) {
        return;
    }
    if (S_ISSOCK(st.st_mode)) {
        send_ = true;
    } else if (S_ISFIFO(st.st_mode)) {
        // An open file of its own onto the same pipe, in place of the one
        // it shares with others (its parent's, a shell's), so that
        // O_NONBLOCK reaches nobody else; no descriptor more is kept.
        const std::string self = "/proc/self/fd/" + std::to_string(fd);
        const int own = ::open(self.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (own >= 0) {
            ::dup2(own, fd);
            ::close(own);
        }
    }
}

void EventOutput::add(std::string line, bool droppable)
{
    if (failed_) {
        ++dropped_;
        return;
    }
    queued_bytes_ += line.size();
    lines_.push_back({std::move(line), droppable});
    if (queued_bytes_ >= kBatchBytes) {
        flush();
    }
    if (queued_bytes_ > kMaxQueuedBytes) {
        make_room();
    }
}

void EventOutput::make_room()
{
    const size_t target = kMaxQueuedBytes / 4 * 3;
    // The first line may be partly written: it stays whole.
    std::deque<Line> kept;
    size_t bytes = queued_bytes_;
    for (int pass = 0; pass < 2 && bytes > target; ++pass) {
        kept.clear();
        for (size_t i = 0; i < lines_.size(); ++i) {
            Line &l = lines_[i];
            const bool may_drop = (i != 0 || front_written_ == 0) && (pass == 1 || l.droppable);
            if (may_drop && bytes > target) {
                bytes -= l.text.size();
                ++dropped_;
                if (i == 0) {
                    front_written_ = 0;
                }
            } else {
                kept.push_back(std::move(l));
            }
        }
        lines_.swap(kept);
    }
    queued_bytes_ = bytes;
}

long EventOutput::write_some()
{
    iovec iov[kMaxIov];
    size_t n = 0;
    for (auto it = lines_.begin(); it != lines_.end() && n < kMaxIov; ++it, ++n) {
        const size_t skip = n == 0 ? front_written_ : 0;
        iov[n].iov_base = it->text.data() + skip;
        iov[n].iov_len = it->text.size() - skip;
    }
    for (;;) {
        ssize_t w;
        if (send_) {
            msghdr mh{};
            mh.msg_iov = iov;
            mh.msg_iovlen = n;
            w = ::sendmsg(fd_, &mh, MSG_DONTWAIT | MSG_NOSIGNAL);
        } else {
            w = ::writev(fd_, iov, static_cast<int>(n));
        }
        if (w >= 0) {
            return static_cast<long>(w);
        }
        if (errno == EINTR) {
            continue;
        }
        return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : -1;
    }
}

bool EventOutput::flush()
{
    while (!lines_.empty()) {
        long w = write_some();
        if (w < 0) {
            const int e = errno;
            failed_ = true;
            dropped_ += lines_.size();
            lines_.clear();
            queued_bytes_ = 0;
            front_written_ = 0;
            note_output(e);
            return true;
        }
        if (w == 0) {
            return false;
        }
        queued_bytes_ -= static_cast<size_t>(w);
        // Takes the lines written whole off the queue.
        auto left = static_cast<size_t>(w);
        while (left > 0) {
            const size_t rest = lines_.front().text.size() - front_written_;
            if (left < rest) {
                front_written_ += left;
                break;
            }
            left -= rest;
            front_written_ = 0;
            lines_.pop_front();
        }
    }
    return true;
}

void EventOutput::finish(int idle_ms, int total_ms)
{
    const int64_t end = now_ms() + total_ms;
    while (!flush()) {
        const int64_t left = end - now_ms();
        pollfd p{fd_, POLLOUT, 0};
        if (left <= 0 || ::poll(&p, 1, static_cast<int>(left < idle_ms ? left : idle_ms)) != 1) {
            break;
        }
    }
    if (!lines_.empty()) {
        std::fprintf(stderr,
                     "callhome-sim: %zu events not written: the reader of standard output "
                     "took nothing for %d ms\n",
                     lines_.size(), idle_ms);
        dropped_ += lines_.size();
        lines_.clear();
        queued_bytes_ = 0;
    }
}

} // namespace callhome_sim
