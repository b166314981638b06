/*
 * Chooses the directory that holds the local transport's sockets, vets it, and reads the length of
 * the receive time unit, with environment variables deciding both. The directory is opened once
 * and then examined through that descriptor, so the checks and the canonical path concern one and
 * the same object whatever happens to its name meanwhile. Only after it passes is the canonical
 * path walked from the root, which decides whether sockets may be addressed by that path. A
 * refusal leaves its reason in the thread's failure record and no descriptor open.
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

#include "failure.h"
#include "wire.h"

namespace vesk_local {

namespace {

// A variable set to the empty string counts as unset, so callers fall through to their next
// choice.
const char *nonempty_env(const char *name)
{
    const char *v = std::getenv(name);
    return (v != nullptr && *v != '\0') ? v : nullptr;
}

} // namespace

bool path_is_fixed(const std::string &path, int dir_fd)
{
    if (path.empty() || path[0] != '/') {
        return false;
    }
    const uid_t me = geteuid();
    const auto trusted_owner = [me](const struct stat &st) {
        return st.st_uid == 0 || st.st_uid == me;
    };
    int at = ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (at < 0) {
        return false;
    }
    struct stat st {};
    bool fixed = fstat(at, &st) == 0 && trusted_owner(st);
    size_t begin = 1;
    // For "/run/user/1000/vesk" `begin` goes 1, 5, 10, 15, 20 and the walk ends past the 19
    // characters. Each directory's write bits are tested before its entry is looked up, so those
    // of the last one are not tested here.
    while (fixed && begin < path.size()) {
        // `st` is the directory `at`, whose entry comes next.
        const bool others_write = (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
        // In a sticky directory such as /tmp (mode 1777) the walk goes on, because the owner check
        // on the entry below covers who could rename it.
        if (others_write && (st.st_mode & S_ISVTX) == 0) {
            fixed = false;
            break;
        }
        size_t end = path.find('/', begin);
        if (end == std::string::npos) {
            end = path.size();
        }
        const std::string entry = path.substr(begin, end - begin);
        begin = end + 1;
        if (entry.empty() || entry == "." || entry == "..") {
            fixed = false;
            break;
        }
        // With O_PATH and O_NOFOLLOW a link is opened as itself, so the S_ISDIR test below ends
        // the walk there.
        const int next = ::openat(at, entry.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
        ::close(at);
        at = next;
        fixed = at >= 0 && fstat(at, &st) == 0 && S_ISDIR(st.st_mode) && trusted_owner(st);
    }
    struct stat held {};
    // Device and inode together identify the directory; equal path text would prove nothing.
    fixed =
        fixed && fstat(dir_fd, &held) == 0 && held.st_dev == st.st_dev && held.st_ino == st.st_ino;
    if (at >= 0) {
        ::close(at);
    }
    return fixed;
}

std::optional<RuntimeDir> open_runtime_dir()
{
    std::string path;
    if (const char *dir = nonempty_env("VESK_LOCAL_DIR")) {
        path = dir;
    } else if (const char *xdg = nonempty_env("XDG_RUNTIME_DIR")) {
        path = std::string(xdg) + "/vesk";
    } else {
        path = "/tmp/vesk-" + std::to_string(getuid());
    }
    // A trailing slash would make the kernel resolve a final symbolic link despite O_NOFOLLOW. The
    // size test keeps "/" itself.
    while (path.size() > 1 && path.back() == '/') {
        path.pop_back();
    }
    // Every refusal is recorded as the thread's last failure: the path, the
    // reason and, when a system call failed, its error.
    const auto refuse = [&](const std::string &reason, int error = 0) -> std::optional<RuntimeDir> {
        note_runtime_dir(path, reason.c_str(), error);
        return std::nullopt;
    };
    // Socket paths are the directory, a slash and a name made of numbers.
    constexpr size_t kLongestDir = sizeof(sockaddr_un{}.sun_path) - 2 - kLongestSocketName;
    if (path.size() > kLongestDir) {
        return refuse("its path is too long for the socket paths in it");
    }
    // Only the last component is created, so a missing parent is a refusal. Whatever already
    // exists goes on to the checks below.
    if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
        return refuse("it cannot be created", errno);
    }
    // O_NOFOLLOW: a symbolic link (possibly planted by someone else) is
    // refused rather than followed; with O_PATH it opens the link itself.
    const int fd = ::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        return refuse("it cannot be opened", errno);
    }
    RuntimeDir dir;
    dir.fd = fd;
    // `errno` is passed as an argument, hence read before close() can change it.
    const auto refuse_open = [&](const std::string &reason, int error = 0) {
        ::close(fd);
        return refuse(reason, error);
    };
    struct stat st {};
    if (fstat(fd, &st) != 0) {
        return refuse_open("it cannot be examined", errno);
    }
    if (S_ISLNK(st.st_mode)) {
        return refuse_open("it is a symbolic link");
    }
    if (!S_ISDIR(st.st_mode)) {
        return refuse_open("it is not a directory");
    }
    if (st.st_uid != geteuid()) {
        return refuse_open("it belongs to another user (uid " + std::to_string(st.st_uid) + ")");
    }
    // Mode 0755 is refused as accessible, 0775 as writable.
    if ((st.st_mode & 077) != 0) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
        const bool writable = (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
        return refuse_open(std::string(writable ? "it is writable by group or others (mode "
                                                : "group or others have access to it (mode ") +
                           mode + ")");
    }
    // The canonical path, read from the open directory itself: the same text
    // in every process that uses this directory, however it was named.
    char real[PATH_MAX];
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    const ssize_t n = ::readlink(self.c_str(), real, sizeof real);
    // readlink() adds no terminator and cuts silently, so a completely filled buffer counts as
    // failure.
    if (n <= 0 || static_cast<size_t>(n) >= sizeof real || real[0] != '/') {
        return refuse_open("its full path cannot be read through /proc/self/fd");
    }
    dir.path.assign(real, static_cast<size_t>(n));
    // Checked again because the canonical path can be longer than the given one, for instance when
    // that was relative.
    if (dir.path.size() > kLongestDir) {
        return refuse_open("its path is too long for the socket paths in it");
    }
    // A false result is no refusal; the caller still gets the directory and owns its descriptor.
    dir.path_fixed = path_is_fixed(dir.path, fd);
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
        // Testing after every digit keeps `v` small enough that the next multiplication cannot
        // overflow, however long the text.
        if (v > kMaxUnit) {
            return kDefault;
        }
    }
    return v == 0 ? kDefault : v;
}

} // namespace vesk_local
