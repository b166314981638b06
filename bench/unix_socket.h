// Unix datagram sockets for the benchmark's own processes: the raw
// request/reply and raw throughput baselines, and the control channel to
// the peer.
#pragma once

#include <fcntl.h>
#include <sys/socket.h>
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

    int fd() const { return fd_; }

private:
    int fd_ = -1;
    std::string path_;
};

} // namespace callhome_bench
