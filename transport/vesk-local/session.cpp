// Sessions of the local transport and the records that vesk_msg handles
// name: binding (a served destination's lock, a client's fresh id), the
// process id across forks, a forked child's own endpoint, subscriptions and
// closing. Sending and receiving are in exchange.cpp.
#include "session.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

#include "environment.h"
#include "sockets.h"
#include "vesk_local.h"

namespace vesk_local {

namespace {

constexpr uint64_t kRecordMagic = 0x56534B4C52454331ull; // marks records this transport filled
constexpr int kMaxBindAttempts = 8;
// Attempts at claiming a served destination's lock file that another
// process removed meanwhile.
constexpr int kMaxLockAttempts = 8;

// A number no other process is likely to draw: from the kernel's random
// source, else (a kernel without getrandom) from the clock.
uint32_t random_number()
{
    uint32_t r = 0;
    if (::getrandom(&r, sizeof r, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof r)) {
        timespec ts{};
        ::clock_gettime(CLOCK_REALTIME, &ts);
        r = static_cast<uint32_t>(ts.tv_nsec) ^ static_cast<uint32_t>(ts.tv_sec);
    }
    return r;
}

// The process id, then a counter that starts at a random number in each
// process: two processes with one process id (in two PID namespaces that
// share the runtime directory, or an id used again) do not take the same
// names, so neither gets the answers that the other's requests still await.
uint64_t fresh_session_id()
{
    State &st = state();
    if (!st.next_session_drawn) {
        st.next_session = random_number();
        st.next_session_drawn = true;
    }
    if (++st.next_session == 0) {
        ++st.next_session;
    }
    return (static_cast<uint64_t>(static_cast<uint32_t>(current_pid())) << 32) | st.next_session;
}

void close_sessions_at_exit()
{
    State &st = state();
    for (auto &entry : st.sessions) {
        try {
            close_session(entry.second);
        } catch (...) {
            // Out of memory while naming a file: leave that file behind.
        }
    }
    st.sessions.clear();
    st.forget_last_session();
}

void close_fd(int &fd)
{
    if (fd >= 0) {
        ::close(fd);
        fd = -1;
    }
}

} // namespace

namespace {

// Where current_pid keeps the process id (nullptr: nowhere, ask each time).
std::atomic<pid_t> *g_pid_cache = nullptr;

void forget_pid_in_child() { g_pid_cache->store(0, std::memory_order_relaxed); }

} // namespace

// This process's id without a system call on every use. It is kept in a
// page that the kernel empties in the child of any fork (MADV_WIPEONFORK,
// Linux 4.14), whether by fork(3), a raw clone or a library's own fork;
// a child finds it zero and asks getpid once. An atfork handler forgets it
// as well, for where madvise reports success without wiping anything (an
// emulator such as qemu-user). Where the page cannot be had, every use asks.
pid_t current_pid()
{
    static const bool cached = [] {
        const auto page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
        void *p = ::mmap(nullptr, page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) {
            return false;
        }
        if (::madvise(p, page, MADV_WIPEONFORK) != 0) {
            ::munmap(p, page);
            return false;
        }
        g_pid_cache = new (p) std::atomic<pid_t>(0); // zero, as a wiped page reads
        if (::pthread_atfork(nullptr, nullptr, forget_pid_in_child) != 0) {
            g_pid_cache = nullptr; // the page alone might not be wiped: not trusted
            ::munmap(p, page);
            return false;
        }
        return true;
    }();
    static_assert(std::atomic<pid_t>::is_always_lock_free, "a wiped page reads as a plain zero");
    if (!cached) {
        return ::getpid();
    }
    pid_t pid = g_pid_cache->load(std::memory_order_relaxed);
    if (pid == 0) {
        pid = ::getpid();
        g_pid_cache->store(pid, std::memory_order_relaxed);
    }
    return pid;
}

Session *find_session(int32_t handle)
{
    State &st = state();
    if (handle == st.last_handle) {
        return st.last_session;
    }
    auto it = st.sessions.find(handle);
    if (it == st.sessions.end()) {
        return nullptr;
    }
    st.last_handle = handle;
    st.last_session = &it->second;
    return st.last_session;
}

Record *find_record(const vesk_msg *msg)
{
    if (msg == nullptr || msg->opaque[0] != kRecordMagic) {
        return nullptr;
    }
    return state().records.find(msg->opaque[1]);
}

void fill_record(vesk_msg *msg, Record &&rec)
{
    const uint64_t id = state().records.add(std::move(rec));
    std::memset(msg, 0, sizeof *msg);
    msg->opaque[0] = kRecordMagic;
    msg->opaque[1] = id;
}

uint64_t RecordStore::add(Record &&rec)
{
    uint32_t index;
    if (!free_.empty()) {
        index = free_.back();
        free_.pop_back();
    } else {
        slots_.emplace_back();
        index = static_cast<uint32_t>(slots_.size() - 1);
    }
    Slot &slot = slots_[index];
    slot.rec = std::move(rec);
    slot.used = true;
    return (static_cast<uint64_t>(slot.generation) << 32) | index;
}

Record *RecordStore::find(uint64_t id)
{
    const auto index = static_cast<uint32_t>(id);
    if (index >= slots_.size()) {
        return nullptr;
    }
    Slot &slot = slots_[index];
    return slot.used && slot.generation == static_cast<uint32_t>(id >> 32) ? &slot.rec : nullptr;
}

bool RecordStore::remove(uint64_t id)
{
    if (find(id) == nullptr) {
        return false;
    }
    const auto index = static_cast<uint32_t>(id);
    Slot &slot = slots_[index];
    slot.rec = Record{};
    slot.used = false;
    if (++slot.generation == 0) {
        slot.generation = 1;
    }
    free_.push_back(index);
    return true;
}

// Closes a session's descriptors; the process that bound it also removes its
// socket file, subscription markers and lock file, before giving up the
// destination's lock so that a successor's fresh socket is never removed.
void close_session(Session &s)
{
    if (s.owner == current_pid() && s.dir_fd >= 0) {
        unlink_if_ours(s);
        for (uint32_t opcode : s.subscriptions) {
            ::unlinkat(s.dir_fd, marker_name(opcode, s.name).c_str(), 0);
        }
        if (s.lock_fd >= 0) {
            // Still locked: whoever opened the file meanwhile finds it gone
            // once it gets the lock, and makes a fresh one.
            ::unlinkat(s.dir_fd, (socket_name(s.name) + ".lock").c_str(), 0);
        }
    }
    close_fd(s.fd);
    close_fd(s.lock_fd);
    close_fd(s.dir_fd);
}

namespace {

// Takes the served destination (node from addr->bytes[0..3], big-endian):
// its name, and the lock that only one live session can hold. A lock file
// removed by its last server while this one waited is not the destination's
// lock any more: the claim starts again on the fresh file.
bool claim_destination(Session &s, int32_t ap, const vesk_bind_addr *addr)
{
    if (addr == nullptr) {
        note_failure(VESK_LOCAL_CAUSE_BAD_ARGUMENT);
        return false;
    }
    const uint32_t node = (static_cast<uint32_t>(addr->bytes[0]) << 24) |
                          (static_cast<uint32_t>(addr->bytes[1]) << 16) |
                          (static_cast<uint32_t>(addr->bytes[2]) << 8) | addr->bytes[3];
    s.name = PeerName::served(node, static_cast<uint32_t>(ap));
    const std::string lock_name = socket_name(s.name) + ".lock";
    for (int attempt = 0; attempt < kMaxLockAttempts; ++attempt) {
        s.lock_fd =
            ::openat(s.dir_fd, lock_name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (s.lock_fd < 0) {
            note_failure(VESK_LOCAL_CAUSE_SYSTEM, errno);
            return false;
        }
        if (::flock(s.lock_fd, LOCK_EX | LOCK_NB) != 0) {
            close_fd(s.lock_fd); // a live session serves it; its lock file stays
            note_failure(VESK_LOCAL_CAUSE_IN_USE);
            note_destination(vesk_addr{node, static_cast<uint32_t>(ap)}, s.dir);
            return false;
        }
        struct stat held {};
        struct stat named {};
        if (fstat(s.lock_fd, &held) == 0 &&
            fstatat(s.dir_fd, lock_name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
            held.st_dev == named.st_dev && held.st_ino == named.st_ino) {
            return true;
        }
        close_fd(s.lock_fd);
    }
    note_failure(VESK_LOCAL_CAUSE_IN_USE);
    note_destination(vesk_addr{node, static_cast<uint32_t>(ap)}, s.dir);
    return false;
}

// Binds the session's socket under its name; a client whose id is taken by
// a live socket tries fresh ids.
bool bind_named_socket(Session &s, bool serve)
{
    BindResult bound = BindResult::Failed;
    for (int attempt = 0; attempt < kMaxBindAttempts; ++attempt) {
        if (!serve) {
            s.name = PeerName::client(s.id);
        }
        bound = bind_socket(s);
        if (bound != BindResult::InUse || serve) {
            break;
        }
        s.id = fresh_session_id(); // a live socket of that id exists: take another
    }
    if (bound == BindResult::Failed) {
        note_failure(VESK_LOCAL_CAUSE_SYSTEM, errno);
    } else if (bound == BindResult::InUse) {
        note_failure(VESK_LOCAL_CAUSE_IN_USE);
        note_destination(vesk_addr{s.name.node, s.name.ap}, s.dir);
    }
    return bound == BindResult::Bound;
}

// A fresh socket for the session in its directory, bound under its name.
bool open_socket(Session &s, bool serve)
{
    s.fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    s.socket_wait_ms = 0;
    if (s.fd < 0 || !configure_socket(s)) {
        note_failure(VESK_LOCAL_CAUSE_SYSTEM, errno);
        return false;
    }
    return bind_named_socket(s, serve);
}

// In a child, the client session inherited from the parent becomes one of
// its own: the parent's socket, kept messages and awaited tokens stay the
// parent's; the subscriptions are made again for the new endpoint.
bool adopt_client_session(Session &s)
{
    close_fd(s.fd); // this process's copy only; the parent's stays open
    s.owner = current_pid();
    s.kept.clear();
    s.kept_bytes = 0;
    s.awaited_order.clear();
    s.unreached.clear();
    s.misses.clear();
    s.id = fresh_session_id();
    if (!open_socket(s, false)) {
        close_fd(s.fd);
        return false;
    }
    for (uint32_t opcode : s.subscriptions) {
        const int fd = ::openat(s.dir_fd, marker_name(opcode, s.name).c_str(),
                                O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0) {
            ::close(fd);
        }
    }
    return true;
}

} // namespace

bool usable(Session &s)
{
    if (s.owner == current_pid()) {
        return s.fd >= 0;
    }
    if (s.name.kind == PeerName::Kind::Served) {
        // The parent's destination: the child lets go of its copies (the
        // lock stays the parent's) and fails every use at once.
        close_fd(s.fd);
        close_fd(s.lock_fd);
        note_failure(VESK_LOCAL_CAUSE_BAD_ARGUMENT);
        return false;
    }
    return adopt_client_session(s);
}

int32_t bind_session(int32_t mode, int32_t ap, const vesk_bind_addr *addr)
{
    State &st = state();
    if (!st.cleanup_registered) {
        if (std::atexit(close_sessions_at_exit) != 0) {
            note_failure(VESK_LOCAL_CAUSE_SYSTEM, ENOMEM);
            return -1;
        }
        st.cleanup_registered = true;
    }
    std::optional<RuntimeDir> dir = open_runtime_dir();
    if (!dir) {
        return -1;
    }
    Session s;
    s.owner = current_pid();
    s.dir = dir->path;
    s.dir_fd = dir->fd;
    // Sockets are addressed by a path the kernel looks up on every send. The
    // canonical path will do when nobody but root and this user can make it
    // name another directory; otherwise the path goes through the
    // descriptor held, which no swap at the path can redirect, at the price
    // of four procfs lookups per send.
    s.unit_ms = time_unit_ms();
    s.via = dir->path_fixed ? s.dir + "/" : "/proc/self/fd/" + std::to_string(s.dir_fd) + "/";
    s.id = fresh_session_id();
    // A directory that cannot be listed can neither be cleaned nor deliver
    // to subscribers: the bind fails with the cause rather than leave that
    // for a later send to find.
    if (!remove_stale_files(s)) {
        close_session(s);
        return -1;
    }
    const bool serve = mode == VESK_LOCAL_BIND_SERVE;
    if (serve && !claim_destination(s, ap, addr)) {
        close_session(s);
        return -1;
    }
    if (!open_socket(s, serve) || st.next_handle == INT32_MAX) {
        if (st.next_handle == INT32_MAX) {
            note_failure(VESK_LOCAL_CAUSE_SYSTEM, EMFILE);
        }
        close_session(s);
        return -1;
    }
    const int32_t handle = st.next_handle++;
    st.sessions.emplace(handle, std::move(s));
    return handle;
}

int32_t subscribe(int32_t handle, uint32_t opcode, uint32_t options)
{
    Session *s = find_session(handle);
    if (s == nullptr || options != VESK_LOCAL_OPTION_SUBSCRIBE) {
        note_failure(VESK_LOCAL_CAUSE_BAD_ARGUMENT);
        return -1;
    }
    if (!usable(*s)) {
        return -1;
    }
    const std::string marker = marker_name(opcode, s->name);
    const int fd =
        ::openat(s->dir_fd, marker.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        note_failure(VESK_LOCAL_CAUSE_SYSTEM, errno);
        return -1;
    }
    ::close(fd);
    if (std::find(s->subscriptions.begin(), s->subscriptions.end(), opcode) ==
        s->subscriptions.end()) {
        s->subscriptions.push_back(opcode);
    }
    return 0;
}

} // namespace vesk_local
