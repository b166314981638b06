// Socket files of the local transport's sessions, and the datagrams between
// them. Every file of the runtime directory is reached through the
// directory the session checked and holds open (s.dir_fd) by *at() calls,
// and socket addresses begin with s.via: the canonical path where nobody
// else can make it name another directory, else /proc/self/fd/<dir_fd>/,
// so a directory swapped in at the same path is never followed. A socket's
// own address is the directory's canonical path and its name, which is
// what receivers check a sender against.
#include "sockets.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstring>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "failure.h"
#include "vesk_local.h"

namespace vesk_local {

namespace {

// Deliveries in a row that found a subscriber's queue full before its
// subscription is removed.
constexpr int kMaxMisses = 3;
// Subscribers whose misses are remembered at once.
constexpr size_t kMaxMissTable = 4096;

} // namespace

int64_t now_ms()
{
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts); // the steady clock, without libstdc++'s wrapper
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

bool make_address(const std::string &path, sockaddr_un *addr)
{
    std::memset(addr, 0, sizeof *addr);
    addr->sun_family = AF_UNIX;
    if (path.size() >= sizeof addr->sun_path) {
        return false;
    }
    std::memcpy(addr->sun_path, path.c_str(), path.size() + 1);
    return true;
}

std::string path_in(const std::string &dir, const std::string &name) { return dir + "/" + name; }

namespace {

// What a datagram socket connected to a socket file finds there.
enum class Probe {
    Listening, // a live session
    Refused,   // a socket file that nobody listens on any more
    Other,     // no socket file there, or an address that does not fit
    Unknown,   // no socket to probe with
};

Probe probe(const std::string &path)
{
    sockaddr_un addr;
    if (!make_address(path, &addr)) {
        return Probe::Other;
    }
    int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return Probe::Unknown;
    }
    const int rc = ::connect(fd, reinterpret_cast<const sockaddr *>(&addr), sizeof addr);
    const int err = errno;
    ::close(fd);
    if (rc == 0) {
        return Probe::Listening;
    }
    return err == ECONNREFUSED ? Probe::Refused : Probe::Other;
}

// Whether `name` in the directory is a socket file that nobody listens on
// any more.
bool is_stale_socket(const Session &s, const std::string &name)
{
    struct stat st {};
    if (fstatat(s.dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISSOCK(st.st_mode)) {
        return false;
    }
    return probe(s.via + name) == Probe::Refused;
}

// Whether `path`, the address bound, is `name` in the directory held open
// and a socket file: a bind by path landed there. Keeps the file's identity
// in the session, so that closing it removes that file only.
bool bound_in_held_dir(Session &s, const std::string &name, const std::string &path)
{
    struct stat held {};
    struct stat by_path {};
    if (fstatat(s.dir_fd, name.c_str(), &held, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISSOCK(held.st_mode) || lstat(path.c_str(), &by_path) != 0 ||
        held.st_dev != by_path.st_dev || held.st_ino != by_path.st_ino) {
        return false;
    }
    s.dev = held.st_dev;
    s.ino = held.st_ino;
    return true;
}

bool dir_path_is_held_dir(const Session &s)
{
    struct stat held {};
    struct stat by_path {};
    return fstat(s.dir_fd, &held) == 0 && stat(s.dir.c_str(), &by_path) == 0 &&
           held.st_dev == by_path.st_dev && held.st_ino == by_path.st_ino;
}

// A subscription marker found in the directory: its file name, and the
// socket name and session it names, parsed once.
struct FoundMarker {
    std::string file;
    std::string target;
    PeerName peer;
};

FoundMarker found_marker(std::string_view entry, const Marker &m)
{
    return FoundMarker{std::string(entry), std::string(m.target), m.peer};
}

// Hands `take` the name of every entry of the held directory. False, with
// the cause noted (runtime_dir, the system's reason), when the directory
// cannot be opened or a read fails part way (EOVERFLOW, for one, where an
// entry's offset does not fit the program's off_t): the listing is then
// incomplete, never to be taken for a whole one.
template <typename Take>
bool for_each_entry(const Session &s, Take take)
{
    const int list_fd = ::openat(s.dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR *d = list_fd < 0 ? nullptr : ::fdopendir(list_fd);
    if (d == nullptr) {
        const int error = errno;
        if (list_fd >= 0) {
            ::close(list_fd);
        }
        note_runtime_dir(s.dir, "it cannot be read", error);
        return false;
    }
    for (;;) {
        errno = 0; // readdir leaves errno alone at the end of the directory
        const dirent *e = ::readdir(d);
        if (e == nullptr) {
            break;
        }
        take(std::string_view(e->d_name));
    }
    const int error = errno;
    ::closedir(d);
    if (error != 0) {
        note_runtime_dir(s.dir, "it cannot be read", error);
        return false;
    }
    return true;
}

} // namespace

bool is_listening(const std::string &path)
{
    const Probe p = probe(path);
    return p == Probe::Listening || p == Probe::Unknown; // cannot tell: not taken for gone
}

BindResult bind_socket(Session &s)
{
    const std::string name = socket_name(s.name);
    const std::string path = path_in(s.dir, name);
    sockaddr_un addr;
    if (!make_address(path, &addr)) {
        return BindResult::Failed;
    }
    // The file bind creates takes the socket's mode, less the umask: with
    // 0600 here, never any access for group or others.
    if (::fchmod(s.fd, 0600) != 0) {
        return BindResult::Failed;
    }
    for (int attempt = 0; attempt < 2; ++attempt) {
        // The address is a path, looked up by the kernel at bind: it must
        // name the directory checked, before and after.
        if (!dir_path_is_held_dir(s)) {
            return BindResult::Failed;
        }
        if (::bind(s.fd, reinterpret_cast<const sockaddr *>(&addr), sizeof addr) == 0) {
            return bound_in_held_dir(s, name, path) ? BindResult::Bound : BindResult::Failed;
        }
        if (errno != EADDRINUSE) {
            return BindResult::Failed;
        }
        if (!is_stale_socket(s, name) || ::unlinkat(s.dir_fd, name.c_str(), 0) != 0) {
            return BindResult::InUse;
        }
    }
    return BindResult::InUse;
}

bool remove_stale_files(const Session &s)
{
    std::vector<std::string> clients;
    std::vector<FoundMarker> markers;
    const bool listed = for_each_entry(s, [&](std::string_view entry) {
        if (const auto m = parse_marker_name(entry)) {
            markers.push_back(found_marker(entry, *m));
        } else if (auto p = parse_socket_name(entry); p && p->kind == PeerName::Kind::Client) {
            clients.emplace_back(entry);
        }
    });
    if (!listed) {
        return false;
    }
    std::set<std::string> gone;
    for (const std::string &c : clients) {
        if (is_stale_socket(s, c) && ::unlinkat(s.dir_fd, c.c_str(), 0) == 0) {
            gone.insert(c);
        }
    }
    for (const FoundMarker &m : markers) {
        struct stat st {};
        const bool missing =
            fstatat(s.dir_fd, m.target.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT;
        if (gone.count(m.target) != 0 || missing || is_stale_socket(s, m.target)) {
            ::unlinkat(s.dir_fd, m.file.c_str(), 0);
        }
    }
    return true;
}

void unlink_if_ours(const Session &s)
{
    if (s.dir_fd < 0) {
        return;
    }
    const std::string name = socket_name(s.name);
    struct stat st {};
    if (fstatat(s.dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISSOCK(st.st_mode) &&
        st.st_dev == s.dev && st.st_ino == s.ino) {
        ::unlinkat(s.dir_fd, name.c_str(), 0);
    }
}

namespace {

bool set_send_timeout(Session &s, int ms)
{
    if (s.socket_wait_ms == ms) {
        return true;
    }
    timeval wait{};
    wait.tv_sec = ms / 1000;
    wait.tv_usec = (ms % 1000) * 1000;
    if (::setsockopt(s.fd, SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait) != 0) {
        return false;
    }
    s.socket_wait_ms = ms;
    return true;
}

} // namespace

// Sockets get room for the largest datagram, and a bounded wait for room in
// a receiver's queue (the kernel blocks a sender while the queue is full).
bool configure_socket(Session &s)
{
    int sndbuf = 0;
    socklen_t optlen = sizeof sndbuf;
    constexpr int kWanted = static_cast<int>(2 * kMaxDatagram + 4096);
    if (::getsockopt(s.fd, SOL_SOCKET, SO_SNDBUF, &sndbuf, &optlen) != 0) {
        return false;
    }
    if (sndbuf < kWanted) {
        ::setsockopt(s.fd, SOL_SOCKET, SO_SNDBUF, &kWanted, sizeof kWanted);
    }
    return set_send_timeout(s, s.send_wait_ms);
}

bool send_datagram(Session &s, const PeerName &to, const uint8_t *header, const void *payload,
                   uint32_t len, int64_t deadline, int64_t now)
{
    if (!s.last_to_set || s.last_to != to) {
        if (!make_address(s.via + socket_name(to), &s.last_addr)) {
            s.last_to_set = false;
            errno = ENAMETOOLONG;
            return false;
        }
        s.last_to = to;
        s.last_to_set = true;
    }
    sockaddr_un &addr = s.last_addr;
    iovec iov[2];
    iov[0].iov_base = const_cast<uint8_t *>(header);
    iov[0].iov_len = kHeaderSize;
    iov[1].iov_base = const_cast<void *>(payload);
    iov[1].iov_len = len;
    msghdr mh{};
    mh.msg_name = &addr;
    mh.msg_namelen = sizeof addr;
    mh.msg_iov = iov;
    mh.msg_iovlen = len != 0 ? 2 : 1;
    // The wait is a deadline: a signal that cuts it short (timed socket
    // calls are never restarted) leaves only the rest of it, and once it has
    // passed a last try does not wait at all.
    for (bool first = true;; first = false) {
        const int64_t left = deadline - (first ? now : now_ms());
        int flags = MSG_NOSIGNAL;
        if (left <= 0) {
            flags |= MSG_DONTWAIT;
        } else if (!set_send_timeout(s,
                                     static_cast<int>(std::min<int64_t>(left, INT_MAX / 1000)))) {
            return false;
        }
        const ssize_t n = ::sendmsg(s.fd, &mh, flags);
        if (n >= 0) {
            if (static_cast<size_t>(n) != kHeaderSize + len) {
                errno = EMSGSIZE; // a datagram is sent whole or not at all
                return false;
            }
            return true;
        }
        if (errno == EWOULDBLOCK) {
            errno = EAGAIN;
        }
        if (errno != EINTR || left <= 0) {
            return false;
        }
    }
}

int32_t send_to_subscribers(Session &s, uint32_t opcode, const uint8_t *header, const void *payload,
                            uint32_t len, int64_t deadline)
{
    std::vector<FoundMarker> markers;
    const bool listed = for_each_entry(s, [&](std::string_view entry) {
        if (const auto m = parse_marker_name(entry); m && m->opcode == opcode) {
            markers.push_back(found_marker(entry, *m));
        }
    });
    if (!listed) {
        // Never taken for a directory without subscribers: a delivery that
        // could not look for them has reached nobody it should have.
        return -1;
    }
    std::sort(markers.begin(), markers.end(),
              [](const FoundMarker &a, const FoundMarker &b) { return a.file < b.file; });
    int32_t reached = 0;
    for (const FoundMarker &m : markers) {
        const std::string &target = m.target;
        if (send_datagram(s, m.peer, header, payload, len, deadline, now_ms())) {
            if (reached < INT32_MAX) {
                ++reached;
            }
            s.misses.erase(target);
            continue;
        }
        Unreached miss{m.peer, false};
        if (errno == ECONNREFUSED || errno == ENOENT) {
            miss.removed = true; // gone
        } else if (errno == EAGAIN) {
            if (s.misses.size() >= kMaxMissTable && s.misses.count(target) == 0) {
                s.misses.clear();
            }
            miss.removed = ++s.misses[target] >= kMaxMisses; // stays unreachable
        }
        if (miss.removed) {
            ::unlinkat(s.dir_fd, m.file.c_str(), 0);
            s.misses.erase(target);
        }
        s.unreached.push_back(miss);
    }
    return reached;
}

namespace {

// Fills the record of a checked datagram, its payload included, in place.
void fill_received(Record &rec, const Header &h, std::unique_ptr<uint8_t[]> payload)
{
    rec.received = true;
    rec.answer = (h.flags & kFlagAnswer) != 0;
    rec.has_payload = (h.flags & kFlagPayload) != 0;
    rec.opcode = h.opcode;
    rec.token = h.token;
    rec.sender = h.sender;
    rec.dest = vesk_addr{h.dest_node, h.dest_ap};
    if (rec.has_payload) {
        rec.payload = std::move(payload);
        rec.size = h.payload_len;
    }
}

// The sender's socket as the kernel names it: accepted only when its full
// path is this runtime directory's canonical path, a slash and a socket
// name of this transport. An unbound sender, a socket elsewhere that bears
// such a name, or any other name has no return address and is refused.
std::optional<PeerName> return_address(Session &s, const sockaddr_un &from, socklen_t namelen)
{
    constexpr size_t kPathOffset = offsetof(sockaddr_un, sun_path);
    if (namelen <= kPathOffset) {
        return std::nullopt;
    }
    // Only the bytes the kernel wrote count.
    const size_t max = std::min<size_t>(namelen - kPathOffset, sizeof from.sun_path);
    std::string_view path(from.sun_path, strnlen(from.sun_path, max));
    if (!s.last_from.empty() && path == s.last_from) {
        return s.last_from_name;
    }
    if (path.size() <= s.dir.size() + 1 || path.substr(0, s.dir.size()) != s.dir ||
        path[s.dir.size()] != '/') {
        return std::nullopt;
    }
    std::optional<PeerName> name = parse_socket_name(path.substr(s.dir.size() + 1));
    if (name) {
        s.last_from.assign(path);
        s.last_from_name = *name;
    }
    return name;
}

} // namespace

// One recvmsg takes the datagram whole, into the header and a buffer with
// room for the largest payload (one per thread, made on first use); the
// payload is then copied into a block of its own size. A datagram longer
// than the largest the transport sends comes back truncated, and is
// dropped.
ReadResult read_datagram(Session &s, Record *out)
{
    State &st = state();
    static thread_local std::unique_ptr<uint8_t[]> room;
    if (!room) {
        room = std::make_unique_for_overwrite<uint8_t[]>(kMaxPayload);
    }
    uint8_t header[kHeaderSize];
    iovec iov[2];
    iov[0].iov_base = header;
    iov[0].iov_len = kHeaderSize;
    iov[1].iov_base = room.get();
    iov[1].iov_len = kMaxPayload;
    sockaddr_un from; // filled by the kernel up to mh.msg_namelen
    msghdr mh{};
    mh.msg_name = &from;
    mh.msg_namelen = sizeof from;
    mh.msg_iov = iov;
    mh.msg_iovlen = 2;
    const ssize_t got = ::recvmsg(s.fd, &mh, MSG_DONTWAIT);
    if (got < 0) {
        return (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) ? ReadResult::Nothing
                                                                           : ReadResult::Failed;
    }
    const auto len = static_cast<size_t>(got);
    std::optional<Header> h;
    if (len >= kHeaderSize && (mh.msg_flags & MSG_TRUNC) == 0) {
        h = decode_header(header, len);
    }
    std::optional<PeerName> sender;
    if (h) {
        sender = return_address(s, from, mh.msg_namelen);
    }
    if (!h || !sender) {
        ++st.dropped;
        return ReadResult::Dropped;
    }
    const size_t payload_len = len - kHeaderSize;
    auto payload = std::make_unique_for_overwrite<uint8_t[]>(payload_len == 0 ? 1 : payload_len);
    if (payload_len != 0) {
        std::memcpy(payload.get(), room.get(), payload_len);
    }
    fill_received(*out, *h, std::move(payload));
    out->return_address = sender;
    return ReadResult::Message;
}

bool wait_readable(const Session &s, int64_t wait_ms)
{
    pollfd p{s.fd, POLLIN, 0};
    const int ms = static_cast<int>(std::min<int64_t>(wait_ms, INT_MAX));
    return ::poll(&p, 1, ms) >= 0 || errno == EINTR;
}

} // namespace vesk_local
