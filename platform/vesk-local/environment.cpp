#include "environment.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "failure.h"
#include "wire.h"

namespace vesk_local {

namespace {

const char *nonempty_env(const char *name)
{
    const char *v = std::getenv(name);
    return (v != nullptr && *v != '\0') ? v : nullptr;
}

} // namespace

std::optional<std::string> runtime_dir()
{
    std::string path;
    if (const char *dir = nonempty_env("VESK_LOCAL_DIR")) {
        path = dir;
    } else if (const char *xdg = nonempty_env("XDG_RUNTIME_DIR")) {
        path = std::string(xdg) + "/vesk";
    } else {
        path = "/tmp/vesk-" + std::to_string(getuid());
    }
    while (path.size() > 1 && path.back() == '/') {
        path.pop_back();
    }
    // Socket paths are the directory, a slash and a name made of numbers.
    if (path.size() + 1 + kLongestSocketName >= sizeof(sockaddr_un{}.sun_path)) {
        note_runtime_dir(path, "its path is too long for the socket paths in it");
        return std::nullopt;
    }
    if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
        note_runtime_dir(path, "it cannot be created", errno);
        return std::nullopt;
    }
    // lstat, so that a symbolic link (possibly planted by someone else) is
    // refused rather than followed.
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) {
        note_runtime_dir(path, "it cannot be examined", errno);
        return std::nullopt;
    }
    const char *refused = S_ISLNK(st.st_mode)      ? "it is a symbolic link"
                          : !S_ISDIR(st.st_mode)   ? "it is not a directory"
                          : st.st_uid != geteuid() ? "it belongs to another user"
                          : (st.st_mode & (S_IWGRP | S_IWOTH)) != 0
                              ? "it is writable by group or others"
                              : nullptr;
    if (refused != nullptr) {
        note_runtime_dir(path, refused);
        return std::nullopt;
    }
    return path;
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
        if (v > kMaxUnit) {
            return kDefault;
        }
    }
    return v == 0 ? kDefault : v;
}

} // namespace vesk_local
