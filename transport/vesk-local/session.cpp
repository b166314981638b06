// Sessions of the local transport: binding, tokens, sending, and receiving
// with a time limit while answers awaited by token are picked out and other
// messages are kept, in order, for later receives.
#include "session.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <new>

#include "environment.h"
#include "sockets.h"
#include "vesk_local.h"

namespace vesk_local {

namespace {

constexpr uint64_t kRecordMagic = 0x56534B4C52454331ull; // marks records this transport filled
constexpr int kMaxBindAttempts = 8;
// A receive reads at most this many datagrams between looks at its deadline,
// so a flood of other messages cannot hold it past its time limit.
constexpr int kReadsPerPass = 1024;
// What a session keeps for later receives: at most this many messages and
// payload bytes; beyond, arrivals are dropped and counted.
constexpr size_t kMaxKept = 1024;
constexpr size_t kMaxKeptBytes = 16u << 20;
// Requests of a session whose answers are still taken; the oldest is
// forgotten beyond this many.
constexpr size_t kMaxAwaited = 4096;
// Attempts at claiming a served destination's lock file that another
// process removed meanwhile.
constexpr int kMaxLockAttempts = 8;

uint32_t fresh_token()
{
    State &st = state();
    if (++st.next_token == 0) {
        ++st.next_token;
    }
    return st.next_token;
}

uint64_t fresh_session_id()
{
    State &st = state();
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

// Why a datagram could not go out: nobody at the destination (or the
// answered session gone), a receiver whose queue stayed full, or another
// error.
void note_send_failure(const Session &s, int error, bool answer, vesk_addr dest)
{
    if (error == ECONNREFUSED || error == ENOENT) {
        note_failure(answer ? VESK_LOCAL_CAUSE_PEER_GONE : VESK_LOCAL_CAUSE_NO_PEER);
        note_destination(dest, s.dir);
    } else if (error == EAGAIN || error == EWOULDBLOCK) {
        note_failure(VESK_LOCAL_CAUSE_PEER_BUSY);
        note_destination(dest, s.dir);
        note_time_limit(static_cast<uint64_t>(s.send_wait_ms), 0);
    } else {
        note_failure(VESK_LOCAL_CAUSE_SYSTEM, error);
    }
}

// Why a receive ran out of time: the destination its awaited answer was to
// come from is no longer served, only malformed datagrams arrived, or
// nothing did.
void note_time_out(const Session &s, uint32_t token, uint64_t limit_ms, uint64_t dropped)
{
    const vesk_addr dest = s.awaited_dest;
    if (token != 0 && token == s.awaited_token &&
        !is_listening(s.via + socket_name(PeerName::served(dest.node, dest.ap)))) {
        note_failure(VESK_LOCAL_CAUSE_PEER_GONE);
        note_destination(dest, s.dir);
    } else {
        note_failure(dropped != 0 ? VESK_LOCAL_CAUSE_MALFORMED : VESK_LOCAL_CAUSE_TIMEOUT);
    }
    note_time_limit(limit_ms, dropped);
}

bool matches(const Record &rec, uint32_t token)
{
    return token == 0 || (rec.answer && rec.token == token);
}

// Where `token` is among the awaited ones (the deque not empty), or their
// end. They are in the order they were issued by one counter that only
// grows (modulo 2^32), so their distance from the oldest one grows along
// the deque: a binary search.
std::deque<uint32_t>::iterator find_older_awaited(std::deque<uint32_t> &order, uint32_t token)
{
    const uint32_t oldest = order.front();
    const auto it =
        std::lower_bound(order.begin(), order.end(), token,
                         [oldest](uint32_t a, uint32_t b) { return a - oldest < b - oldest; });
    return it != order.end() && *it == token ? it : order.end();
}

// Where `token` is among the awaited ones, or their end: first a look at
// the newest, which is mostly the one asked for, inline; then the search.
inline std::deque<uint32_t>::iterator find_awaited(Session &s, uint32_t token)
{
    std::deque<uint32_t> &order = s.awaited_order;
    if (order.empty()) {
        return order.end();
    }
    if (order.back() == token) {
        return std::prev(order.end());
    }
    return find_older_awaited(order, token);
}

// `token` is fresh, newer than every token the session awaits: it goes last.
void await_token(Session &s, uint32_t token)
{
    s.awaited_order.push_back(token);
    while (s.awaited_order.size() > kMaxAwaited) {
        s.awaited_order.pop_front();
    }
}

// The answer to `token` has been taken, or its receive gave up: later
// answers bearing it have no one waiting.
void end_wait(Session &s, uint32_t token)
{
    std::deque<uint32_t> &order = s.awaited_order;
    const auto it = find_awaited(s, token);
    if (it == order.end()) {
        return;
    }
    if (std::next(it) == order.end()) {
        order.pop_back(); // the newest request's answer, the usual case: nothing to shift
    } else {
        order.erase(it);
    }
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
    s.awaited_token = 0;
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
    remove_stale_files(s);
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

int32_t send_message(int32_t handle, const vesk_addr *dest, uint32_t opcode, const void *payload,
                     uint32_t len, vesk_msg *sent, const vesk_msg *answers)
{
    Session *s = find_session(handle);
    if (s == nullptr || (payload == nullptr && len != 0)) {
        note_failure(VESK_LOCAL_CAUSE_BAD_ARGUMENT);
        return -1;
    }
    if (!usable(*s)) {
        return -1;
    }
    if (len > kMaxPayload) {
        note_too_large(len, kMaxPayload);
        return -1;
    }
    const int64_t start = now_ms();
    const int64_t deadline = start + s->send_wait_ms;
    s->unreached.clear();
    Header h;
    h.opcode = opcode;
    h.sender = s->id;
    h.payload_len = len;
    h.flags = payload != nullptr ? kFlagPayload : 0;
    if (dest != nullptr) {
        h.dest_node = dest->node;
        h.dest_ap = dest->ap;
    }
    std::optional<PeerName> to;
    if (answers != nullptr) {
        const Record *asked = find_record(answers);
        // An answer is never answered: two sessions could otherwise keep
        // answering each other for ever.
        if (asked == nullptr || !asked->received || asked->answer || !asked->return_address) {
            note_failure(VESK_LOCAL_CAUSE_BAD_ARGUMENT);
            return -1;
        }
        to = asked->return_address;
        h.token = asked->token;
        h.flags |= kFlagAnswer;
    } else {
        if (dest == nullptr) {
            note_failure(VESK_LOCAL_CAUSE_BAD_ARGUMENT);
            return -1;
        }
        if (dest->node != VESK_LOCAL_NODE_SUBSCRIBERS) {
            to = PeerName::served(dest->node, dest->ap);
        }
        h.token = sent != nullptr ? fresh_token() : 0;
    }
    uint8_t header[kHeaderSize];
    encode_header(h, header);
    int32_t result;
    if (to) {
        result = send_datagram(*s, *to, header, payload, len, deadline, start) ? 0 : -1;
        if (result == -1) {
            note_send_failure(*s, errno, answers != nullptr, vesk_addr{h.dest_node, h.dest_ap});
            s->unreached.push_back(Unreached{*to, false});
        } else if (sent != nullptr && answers == nullptr) {
            s->awaited_token = h.token;
            s->awaited_dest = vesk_addr{h.dest_node, h.dest_ap};
        }
    } else {
        result = send_to_subscribers(*s, opcode, header, payload, len, deadline);
    }
    if (result != -1 && answers == nullptr && sent != nullptr) {
        await_token(*s, h.token);
    }
    if (result != -1 && sent != nullptr) {
        Record rec;
        rec.opcode = opcode;
        rec.token = h.token;
        rec.sender = s->id;
        rec.dest = vesk_addr{h.dest_node, h.dest_ap};
        rec.answer = (h.flags & kFlagAnswer) != 0;
        fill_record(sent, std::move(rec));
    }
    return result;
}

int32_t receive(int32_t handle, vesk_msg *msg, const uint32_t options[VESK_RECV_OPTION_WORDS])
{
    Session *s = find_session(handle);
    if (s == nullptr || msg == nullptr || options == nullptr) {
        note_failure(VESK_LOCAL_CAUSE_BAD_ARGUMENT);
        return -1;
    }
    if (!usable(*s)) {
        return -1;
    }
    State &st = state();
    const uint32_t token = options[3];
    const uint64_t limit_ms = options[2] * s->unit_ms;
    // A receive that may not wait never needs the clock; one that may reads
    // it once before its first read, and again only when that read has not
    // brought what it waits for.
    const int64_t start = limit_ms == 0 ? 0 : now_ms();
    const int64_t deadline = start + static_cast<int64_t>(limit_ms);
    const uint64_t dropped_before = st.dropped;

    for (auto it = s->kept.begin(); it != s->kept.end(); ++it) {
        if (matches(*it, token)) {
            Record rec = std::move(*it);
            s->kept.erase(it);
            s->kept_bytes -= rec.size;
            if (token != 0) {
                end_wait(*s, token);
            }
            note_received(rec.size);
            fill_record(msg, std::move(rec));
            return 0;
        }
    }
    // Each pass starts with a read that waits for the time left (a blocking
    // read bounded by the socket's timeout), then takes what else is there
    // without waiting.
    for (bool first = true;; first = false) {
        const int64_t left = limit_ms == 0 ? 0 : deadline - (first ? start : now_ms());
        for (int reads = 0; reads < kReadsPerPass; ++reads) {
            Record rec;
            const ReadResult r = read_datagram(*s, &rec, reads == 0 ? left : 0);
            if (r == ReadResult::Nothing) {
                break;
            }
            if (r == ReadResult::Failed) {
                note_failure(VESK_LOCAL_CAUSE_SYSTEM, errno);
                return -1;
            }
            if (r != ReadResult::Message) {
                continue;
            }
            if (rec.answer && find_awaited(*s, rec.token) == s->awaited_order.end()) {
                ++st.dropped; // late, or never asked for: no one waits for it
                continue;
            }
            if (matches(rec, token)) {
                if (token != 0) {
                    end_wait(*s, token);
                }
                note_received(rec.size);
                fill_record(msg, std::move(rec));
                return 0;
            }
            if (s->kept.size() >= kMaxKept || s->kept_bytes + rec.size > kMaxKeptBytes) {
                ++st.dropped;
                continue;
            }
            s->kept_bytes += rec.size;
            s->kept.push_back(std::move(rec));
        }
        if (limit_ms == 0 || deadline - now_ms() <= 0) {
            if (token != 0) {
                end_wait(*s, token);
            }
            note_time_out(*s, token, limit_ms, st.dropped - dropped_before);
            return -1;
        }
    }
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
