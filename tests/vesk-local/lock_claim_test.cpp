// Claiming a served destination when its lock file is replaced between the
// transport opening it and locking it, as when the destination's last
// server removes the file at that moment and the next one creates it
// anew: the lock taken must be that of the file the name holds now.
//
// This binary's own flock(2) stands in front of libc's for the transport
// (the executable's definition comes first), and, once armed, replaces the
// lock file just before the transport locks it.
#include <dlfcn.h>

#include <climits>
#include <utility>

#include "local_fixture.h"

namespace {

bool g_replace_next_lock = false;

} // namespace

// <fcntl.h> also names a struct flock, which this definition would shadow.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wshadow"
extern "C" int flock(int fd, int operation)
{
    using Flock = int (*)(int, int);
    static const auto real = reinterpret_cast<Flock>(dlsym(RTLD_NEXT, "flock"));
    if (std::exchange(g_replace_next_lock, false)) {
        char path[PATH_MAX] = {};
        const std::string link = "/proc/self/fd/" + std::to_string(fd);
        const ssize_t n = readlink(link.c_str(), path, sizeof path - 1);
        if (n > 0) {
            const std::string fresh = std::string(path) + ".fresh";
            const int f = open(fresh.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
            if (f >= 0) {
                close(f);
                rename(fresh.c_str(), path);
            }
        }
    }
    return real(fd, operation);
}
#pragma GCC diagnostic pop

namespace vesk_local_test {
namespace {

using LockClaim = LocalTransportTest;

TEST_F(LockClaim, ALockFileReplacedBeforeItIsLockedIsNotTrusted)
{
    g_replace_next_lock = true;
    const int32_t service = serve(kService);
    ASSERT_GE(service, 0);
    EXPECT_FALSE(g_replace_next_lock) << "the transport took no lock";
    // The lock held is the one the name holds: another open of it cannot
    // lock it.
    std::string lock;
    for (const std::string &f : files()) {
        if (f.size() > 5 && f.compare(f.size() - 5, 5, ".lock") == 0) {
            lock = f;
        }
    }
    ASSERT_FALSE(lock.empty());
    const int fd = open((dir_ + "/" + lock).c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    EXPECT_NE(flock(fd, LOCK_EX | LOCK_NB), 0) << "the server holds the lock of a removed file";
    close(fd);
    // And a second server is refused.
    EXPECT_EQ(serve(kService), -1);
    EXPECT_EQ(vesk_local_close(service), 0);
}

} // namespace
} // namespace vesk_local_test
