/*
 * Picks the directory that holds the transport's sockets and reads its unit of time, both from
 * environment variables on each call. open_runtime_dir chooses a path, creates it if it is
 * missing, opens it once and runs its checks on that descriptor, so they all judge the same
 * directory; on success the caller owns the descriptor. runtime_dir is the short form, which
 * closes it and keeps just the path. A refused directory is an error, while an unusable time unit
 * quietly becomes the default.
 */
#include "environment.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "wire.h"

namespace vesk_local {

namespace {

// An empty variable counts as unset, so an empty VESK_LOCAL_DIR falls through to the next choice
// instead of giving an empty path.
const char *nonempty_env(const char *name)
{
    const char *v = std::getenv(name);
    return (v != nullptr && *v != '\0') ? v : nullptr;
}

} // namespace

std::optional<RuntimeDir> open_runtime_dir(std::string *why)
{
    std::string path;
    if (const char *dir = nonempty_env("VESK_LOCAL_DIR")) {
        path = dir;
    } else if (const char *xdg = nonempty_env("XDG_RUNTIME_DIR")) {
        path = std::string(xdg) + "/vesk";
    } else {
        path = "/tmp/vesk-" + std::to_string(getuid());
    }
    // With a trailing slash the kernel would follow a symbolic link despite O_NOFOLLOW below. A
    // lone "/" is kept.
    while (path.size() > 1 && path.back() == '/') {
        path.pop_back();
    }
    const auto refuse = [&](const std::string &reason) -> std::optional<RuntimeDir> {
        if (why != nullptr) {
            *why = "the runtime directory " + path + " is refused: " + reason;
        }
        return std::nullopt;
    };
    if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
        return refuse(std::string("it cannot be created (") + std::strerror(errno) +
                      "); create it with mode 0700 or set VESK_LOCAL_DIR");
    }
    // O_NOFOLLOW: a symbolic link (possibly planted by someone else) is
    // refused rather than followed; with O_PATH it opens the link itself.
    const int fd = ::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        return refuse(std::string("it cannot be opened (") + std::strerror(errno) + ")");
    }
    RuntimeDir dir;
    dir.fd = fd;
    // From here on the descriptor is open, so a refusal has to close it as well.
    const auto refuse_open = [&](const std::string &reason) {
        ::close(fd);
        return refuse(reason);
    };
    struct stat st {};
    if (fstat(fd, &st) != 0) {
        return refuse_open(std::string("it cannot be examined (") + std::strerror(errno) + ")");
    }
    if (S_ISLNK(st.st_mode)) {
        return refuse_open("it is a symbolic link; set VESK_LOCAL_DIR to the directory itself");
    }
    if (!S_ISDIR(st.st_mode)) {
        return refuse_open("it is not a directory; set VESK_LOCAL_DIR to a private directory");
    }
    if (st.st_uid != geteuid()) {
        return refuse_open("it belongs to user " + std::to_string(st.st_uid) + ", not to user " +
                           std::to_string(geteuid()) + "; use a directory of your own");
    }
    // Mode 0750 leaves 050 under this mask and is refused; 0700 leaves 0 and passes.
    if ((st.st_mode & 077) != 0) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
        return refuse_open(std::string("group or others have access (mode ") + mode +
                           "); make it private with chmod 700 " + path);
    }
    // The canonical path, read from the open directory itself: the same text
    // in every process that uses this directory, however it was named.
    char real[PATH_MAX];
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    const ssize_t n = ::readlink(self.c_str(), real, sizeof real);
    // readlink adds no terminator and cuts a long path silently, so a completely filled buffer is
    // treated as a failure.
    if (n <= 0 || static_cast<size_t>(n) >= sizeof real || real[0] != '/') {
        return refuse_open("its full path cannot be read through /proc/self/fd");
    }
    dir.path.assign(real, static_cast<size_t>(n));
    // Socket paths are the directory, a slash and a name made of numbers.
    if (dir.path.size() + 1 + kLongestSocketName >= sizeof(sockaddr_un{}.sun_path)) {
        return refuse_open("its path (" + dir.path + ") is too long for socket addresses; " +
                           "use a shorter VESK_LOCAL_DIR");
    }
    return dir;
}

std::optional<std::string> runtime_dir()
{
    std::optional<RuntimeDir> dir = open_runtime_dir();
    if (!dir) {
        return std::nullopt;
    }
    ::close(dir->fd);
    return dir->path;
}

uint64_t time_unit_ms()
{
    constexpr uint64_t kDefault = 1000;
    constexpr uint64_t kMaxUnit = 86400000; // one day
    const char *text = nonempty_env("VESK_LOCAL_TIME_UNIT_MS");
    if (text == nullptr) {
        return kDefault;
    }
    uint64_t v = 0;
    for (const char *p = text; *p != '\0'; ++p) {
        if (*p < '0' || *p > '9') {
            return kDefault;
        }
        v = v * 10 + static_cast<uint64_t>(*p - '0');
        // Checked after each digit, so v is at most 86400000 before the next step and cannot
        // overflow, however long the text is.
        if (v > kMaxUnit) {
            return kDefault;
        }
    }
    // Zero would make every time limit expire at once, so it gives the default too.
    return v == 0 ? kDefault : v;
}

} // namespace vesk_local
