// Unix datagram sockets for the benchmark's own processes: the raw
// request/reply and raw throughput baselines, and the control channel to
// the peer.
#pragma once

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <string>

namespace callhome_bench {

struct UnixAddress {
    sockaddr_un addr{};
    socklen_t len = 0;

    bool set(const std::string &path)
    {
        if (path.size() >= sizeof addr.sun_path) {
            return false;
        }
        addr = sockaddr_un{};
        addr.sun_family = AF_UNIX;
        std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
        len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
        return true;
    }
};

class UnixDatagram {
public:
    UnixDatagram() = default;
    UnixDatagram(const UnixDatagram &) = delete;
    UnixDatagram &operator=(const UnixDatagram &) = delete;
    ~UnixDatagram()
    {
        if (fd_ >= 0) {
            ::close(fd_);
        }
        if (!path_.empty()) {
            ::unlink(path_.c_str());
        }
    }

    // A non-blocking socket bound to `path` (a stale file there is replaced).
    bool bind_to(const std::string &path)
    {
        UnixAddress a;
        if (!a.set(path) || !open_unbound()) {
            return false;
        }
        ::unlink(path.c_str());
        if (::bind(fd_, reinterpret_cast<const sockaddr *>(&a.addr), a.len) != 0) {
            return false;
        }
        path_ = path;
        return true;
    }

    // A non-blocking socket that only sends.
    bool open_unbound()
    {
        fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        return fd_ >= 0;
    }

    void set_blocking(bool blocking)
    {
        const int flags = ::fcntl(fd_, F_GETFL);
        ::fcntl(fd_, F_SETFL, blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK));
    }

    ssize_t send_to(const UnixAddress &to, const void *data, size_t n)
    {
        return ::sendto(fd_, data, n, 0, reinterpret_cast<const sockaddr *>(&to.addr), to.len);
    }

    // -1 when nothing is waiting (non-blocking) or on failure.
    ssize_t receive_from(void *buf, size_t n, UnixAddress *from)
    {
        if (from == nullptr) {
            return ::recv(fd_, buf, n, 0);
        }
        from->len = sizeof from->addr;
        return ::recvfrom(fd_, buf, n, 0, reinterpret_cast<sockaddr *>(&from->addr), &from->len);
    }

    // A header and data in one datagram, from two buffers, addressed by the
    // whole address structure: how the local transport sends.
    ssize_t send_shaped(const UnixAddress &to, const void *header, size_t header_len,
                        const void *data, size_t n)
    {
        iovec iov[2] = {{const_cast<void *>(header), header_len}, {const_cast<void *>(data), n}};
        msghdr mh{};
        mh.msg_name = const_cast<sockaddr_un *>(&to.addr);
        mh.msg_namelen = sizeof to.addr;
        mh.msg_iov = iov;
        mh.msg_iovlen = 2;
        return ::sendmsg(fd_, &mh, MSG_NOSIGNAL);
    }

    // One datagram into a header and a room for the rest, with the sender's
    // address: how the local transport receives.
    ssize_t receive_shaped(void *header, size_t header_len, void *room, size_t n, UnixAddress *from)
    {
        iovec iov[2] = {{header, header_len}, {room, n}};
        msghdr mh{};
        mh.msg_name = &from->addr;
        mh.msg_namelen = sizeof from->addr;
        mh.msg_iov = iov;
        mh.msg_iovlen = 2;
        const ssize_t got = ::recvmsg(fd_, &mh, 0);
        from->len = mh.msg_namelen;
        return got;
    }

    // Bounded waits for room at a receiver and for a datagram, as the local
    // transport sets them.
    bool set_time_limits(int send_ms, int receive_ms)
    {
        const timeval send_wait{send_ms / 1000, (send_ms % 1000) * 1000};
        const timeval receive_wait{receive_ms / 1000, (receive_ms % 1000) * 1000};
        return ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &send_wait, sizeof send_wait) == 0 &&
               ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &receive_wait, sizeof receive_wait) == 0;
    }

    int fd() const { return fd_; }

private:
    int fd_ = -1;
    std::string path_;
};

} // namespace callhome_bench
