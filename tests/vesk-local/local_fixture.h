// Test fixture for the local transport: a fresh private runtime directory
// per test, a short unit of time, and child processes that are always
// reaped.
//
// Each test runs in a process of its own, so the environment set here is in
// place before the transport's first bind.
#pragma once

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "callhome_protocol.h"
#include "vesk_local.h"

namespace vesk_local_test {

// Milliseconds per transport unit in these tests.
inline constexpr int kUnitMs = 10;
// A time limit that only a broken exchange reaches: 5 s.
inline constexpr uint32_t kPatient = 500;

// The library's three destinations.
inline constexpr vesk_addr kService = callhome::protocol::kDestService;
inline constexpr vesk_addr kNoReply = callhome::protocol::kDestNoReply;
inline constexpr vesk_addr kClient = callhome::protocol::kDestClient;

inline vesk_bind_addr node_addr(uint32_t node)
{
    vesk_bind_addr a{};
    a.bytes[0] = static_cast<uint8_t>(node >> 24);
    a.bytes[1] = static_cast<uint8_t>(node >> 16);
    a.bytes[2] = static_cast<uint8_t>(node >> 8);
    a.bytes[3] = static_cast<uint8_t>(node);
    return a;
}

// Receive options as the library forms them: word 0 = 1, word 2 the time
// limit, word 3 the token.
struct Options {
    uint32_t words[VESK_RECV_OPTION_WORDS];
    Options(uint32_t limit, uint32_t token) : words{}
    {
        words[0] = 1;
        words[2] = limit;
        words[3] = token;
    }
};

inline std::string payload_text(const vesk_msg &m)
{
    const void *p = vesk_payload_get(&m);
    return p == nullptr ? std::string()
                        : std::string(static_cast<const char *>(p), vesk_payload_size(&m));
}

// A fresh runtime directory and the short unit, and children reaped.
class LocalEnvTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/vesk-local-test-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root_ = tmpl;
        dir_ = root_ + "/run";
        ASSERT_EQ(setenv("VESK_LOCAL_DIR", dir_.c_str(), 1), 0);
        ASSERT_EQ(setenv("VESK_LOCAL_TIME_UNIT_MS", std::to_string(kUnitMs).c_str(), 1), 0);
    }

    void TearDown() override
    {
        for (pid_t pid : children_) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        nftw(
            root_.c_str(),
            [](const char *path, const struct stat *, int, struct FTW *) { return ::remove(path); },
            16, FTW_DEPTH | FTW_PHYS);
    }

    // Runs `body` in a child process whose exit status is its result.
    pid_t spawn(const std::function<int()> &body)
    {
        std::fflush(nullptr);
        const pid_t pid = fork();
        if (pid == 0) {
            int rc = 100;
            try {
                rc = body();
            } catch (...) {
            }
            _exit(rc);
        }
        if (pid > 0) {
            children_.push_back(pid);
        }
        return pid;
    }

    // The child's exit status, or 128 + the signal that ended it.
    int join(pid_t pid)
    {
        int status = 0;
        if (waitpid(pid, &status, 0) != pid) {
            return -1;
        }
        std::erase(children_, pid);
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

    void stop(pid_t pid)
    {
        kill(pid, SIGKILL);
        join(pid);
    }

    // File names in the runtime directory, sorted.
    std::vector<std::string> files() const
    {
        std::vector<std::string> out;
        if (DIR *d = opendir(dir_.c_str())) {
            while (const dirent *e = readdir(d)) {
                if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) {
                    out.emplace_back(e->d_name);
                }
            }
            closedir(d);
        }
        std::sort(out.begin(), out.end());
        return out;
    }

    std::string root_;
    std::string dir_;
    std::vector<pid_t> children_;
};

// The same, with sessions of the transport linked in.
class LocalTransportTest : public LocalEnvTest {
protected:
    static int32_t serve(vesk_addr dest)
    {
        const vesk_bind_addr a = node_addr(dest.node);
        return vesk_bind(VESK_LOCAL_BIND_SERVE, static_cast<int32_t>(dest.ap), &a, "service");
    }

    static int32_t client()
    {
        const vesk_bind_addr zero{};
        return vesk_bind(1, -1, &zero, callhome::protocol::kSessionName);
    }

    // The socket path of a session.
    static std::string socket_path(int32_t handle)
    {
        sockaddr_un a{};
        socklen_t len = sizeof a;
        if (getsockname(vesk_local_fd(handle), reinterpret_cast<sockaddr *>(&a), &len) != 0) {
            return {};
        }
        return a.sun_path;
    }
};

// A pipe a child uses to say "ready" to its parent.
class Signal {
public:
    Signal()
    {
        if (pipe(fds_) != 0) {
            fds_[0] = fds_[1] = -1;
        }
    }
    ~Signal()
    {
        for (int fd : fds_) {
            if (fd >= 0) {
                close(fd);
            }
        }
    }
    void notify() const
    {
        const char c = 1;
        (void)!write(fds_[1], &c, 1);
    }
    // False when nothing came within 10 s (the child died or hangs).
    bool wait() const
    {
        pollfd p{fds_[0], POLLIN, 0};
        char c = 0;
        return poll(&p, 1, 10000) == 1 && read(fds_[0], &c, 1) == 1;
    }

private:
    int fds_[2];
};

} // namespace vesk_local_test
