// Socket files of the local transport's sessions, and the datagrams between
// them.
#include "sockets.h"

#include <dirent.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "failure.h"
#include "vesk_local.h"

namespace vesk_local {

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

std::string path_in(const std::string &dir, const std::string &name)
{
    return dir + "/" + name;
}

namespace {

// Whether a socket file exists that nobody listens on any more.
bool is_stale_socket(const std::string &path)
{
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) {
        return false;
    }
    sockaddr_un addr;
    if (!make_address(path, &addr)) {
        return false;
    }
    int probe = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (probe < 0) {
        return false;
    }
    const int rc = ::connect(probe, reinterpret_cast<const sockaddr *>(&addr), sizeof addr);
    const int err = errno;
    ::close(probe);
    return rc != 0 && err == ECONNREFUSED;
}

} // namespace

bool is_listening(const std::string &path)
{
    sockaddr_un addr;
    if (!make_address(path, &addr)) {
        return false;
    }
    int probe = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (probe < 0) {
        return true; // cannot tell: not taken for gone
    }
    const int rc = ::connect(probe, reinterpret_cast<const sockaddr *>(&addr), sizeof addr);
    ::close(probe);
    return rc == 0;
}

// Binds `fd` to `path`, replacing a stale socket file of a dead session.
BindResult bind_socket(int fd, const std::string &path)
{
    sockaddr_un addr;
    if (!make_address(path, &addr)) {
        return BindResult::Failed;
    }
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (::bind(fd, reinterpret_cast<const sockaddr *>(&addr), sizeof addr) == 0) {
            return BindResult::Bound;
        }
        if (errno != EADDRINUSE) {
            return BindResult::Failed;
        }
        if (!is_stale_socket(path) || ::unlink(path.c_str()) != 0) {
            return BindResult::InUse;
        }
    }
    return BindResult::InUse;
}

void unlink_if_ours(const Session &s)
{
    struct stat st {};
    if (lstat(s.path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && st.st_dev == s.dev &&
        st.st_ino == s.ino) {
        ::unlink(s.path.c_str());
    }
}

// Sockets get room for the largest datagram, and a bounded wait for room in
// a receiver's queue (the kernel blocks a sender while the queue is full).
bool configure_socket(int fd)
{
    int sndbuf = 0;
    socklen_t optlen = sizeof sndbuf;
    constexpr int kWanted = static_cast<int>(2 * kMaxDatagram + 4096);
    if (::getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sndbuf, &optlen) != 0) {
        return false;
    }
    if (sndbuf < kWanted) {
        ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &kWanted, sizeof kWanted);
    }
    timeval wait{};
    wait.tv_sec = VESK_LOCAL_SEND_WAIT_MS / 1000;
    wait.tv_usec = (VESK_LOCAL_SEND_WAIT_MS % 1000) * 1000;
    return ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait) == 0;
}

// Sends one datagram from the session's socket to the socket `to`; false
// with errno set on failure.
bool send_datagram(const Session &s, const PeerName &to, const uint8_t *header,
                   const void *payload, uint32_t len)
{
    sockaddr_un addr;
    if (!make_address(path_in(s.dir, socket_name(to)), &addr)) {
        errno = ENAMETOOLONG;
        return false;
    }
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
    for (;;) {
        const ssize_t n = ::sendmsg(s.fd, &mh, MSG_NOSIGNAL);
        if (n >= 0) {
            if (static_cast<size_t>(n) != kHeaderSize + len) {
                errno = EMSGSIZE; // a datagram is sent whole or not at all
                return false;
            }
            return true;
        }
        if (errno != EINTR) {
            return false;
        }
    }
}

// Delivers to every session with a subscription marker for the opcode;
// markers of sessions found dead are removed. -1 when the directory cannot
// be read.
int32_t send_to_subscribers(const Session &s, uint32_t opcode, const uint8_t *header,
                            const void *payload, uint32_t len)
{
    DIR *d = ::opendir(s.dir.c_str());
    if (d == nullptr) {
        note_runtime_dir(s.dir, "it cannot be read", errno);
        return -1;
    }
    const std::string prefix = marker_prefix(opcode);
    std::vector<std::string> markers;
    while (const dirent *e = ::readdir(d)) {
        const std::string_view entry(e->d_name);
        if (entry.size() > prefix.size() && entry.substr(0, prefix.size()) == prefix) {
            markers.emplace_back(entry);
        }
    }
    ::closedir(d);
    std::sort(markers.begin(), markers.end());
    int32_t reached = 0;
    for (const std::string &marker : markers) {
        std::optional<PeerName> to = parse_socket_name(std::string_view(marker).substr(prefix.size()));
        if (!to) {
            continue;
        }
        if (send_datagram(s, *to, header, payload, len)) {
            if (reached < INT32_MAX) {
                ++reached;
            }
        } else if (errno == ECONNREFUSED || errno == ENOENT) {
            ::unlink(path_in(s.dir, marker).c_str());
        }
    }
    return reached;
}

namespace {

// The record of a checked datagram, its payload included.
Record received_record(const Header &h, std::unique_ptr<uint8_t[]> payload)
{
    Record rec;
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
    return rec;
}

// The return address is the socket the kernel names as the sender's,
// reduced to its file name and accepted only if it is one of ours.
std::optional<PeerName> return_address(const sockaddr_un &from, socklen_t namelen)
{
    constexpr size_t kPathOffset = offsetof(sockaddr_un, sun_path);
    if (namelen <= kPathOffset) {
        return std::nullopt;
    }
    const size_t max = std::min<size_t>(namelen - kPathOffset, sizeof from.sun_path);
    std::string_view path(from.sun_path, strnlen(from.sun_path, max));
    const size_t slash = path.rfind('/');
    return parse_socket_name(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

} // namespace

// Takes one datagram from the socket without waiting and checks it.
ReadResult read_datagram(Session &s, Record *out)
{
    State &st = state();
    uint8_t probe = 0;
    ssize_t full = ::recv(s.fd, &probe, 0, MSG_PEEK | MSG_TRUNC | MSG_DONTWAIT);
    if (full < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
            return ReadResult::Nothing;
        }
        return ReadResult::Failed;
    }
    const auto len = static_cast<size_t>(full);
    if (len < kHeaderSize || len > kMaxDatagram) {
        (void)::recv(s.fd, &probe, sizeof probe, MSG_DONTWAIT); // discard it
        ++st.dropped;
        return ReadResult::Dropped;
    }
    uint8_t header[kHeaderSize];
    const size_t payload_len = len - kHeaderSize;
    auto payload = std::make_unique<uint8_t[]>(payload_len == 0 ? 1 : payload_len);
    iovec iov[2];
    iov[0].iov_base = header;
    iov[0].iov_len = kHeaderSize;
    iov[1].iov_base = payload.get();
    iov[1].iov_len = payload_len;
    sockaddr_un from{};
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
    // Another process sharing the socket (after a fork) may have taken the
    // datagram that was peeked; whatever came instead must fit exactly.
    std::optional<Header> h;
    if (static_cast<size_t>(got) == len && (mh.msg_flags & MSG_TRUNC) == 0) {
        h = decode_header(header, len);
    }
    if (!h) {
        ++st.dropped;
        return ReadResult::Dropped;
    }
    *out = received_record(*h, std::move(payload));
    out->return_address = return_address(from, mh.msg_namelen);
    return ReadResult::Message;
}

} // namespace vesk_local
