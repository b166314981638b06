// Local transport: libvesk.so over Unix datagram sockets in one runtime
// directory. Each session owns one socket; a served destination's socket is
// named after (node, access point) and guarded by a lock file whose flock
// lives exactly as long as the serving session, so a dead server's socket
// file is recognised and replaced.
#include "vesk_local.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "environment.h"
#include "wire.h"

namespace vesk_local {
namespace {

constexpr uint64_t kRecordMagic = 0x56534B4C52454331ull; // marks records this transport filled
// How many names a client session tries before its bind fails; a served destination has one fixed
// name and tries once.
constexpr int kMaxBindAttempts = 8;
// A receive reads at most this many datagrams between looks at its deadline,
// so a flood of other messages cannot hold it past its time limit.
constexpr int kReadsPerPass = 1024;

// One message, sent or received. A sent one keeps its header facts but no payload and no return
// address, so it can be asked for its token but cannot be answered.
struct Record {
    bool received = false;
    bool answer = false;
    bool has_payload = false;
    uint32_t opcode = 0;
    uint32_t token = 0;
    uint64_t sender = 0;
    vesk_addr dest{0, 0};
    std::unique_ptr<uint8_t[]> payload;
    uint32_t size = 0;
    std::optional<PeerName> return_address; // where an answer goes
};

// A default session holds no descriptors and owner 0, so close_session can be called on it at any
// stage of a half-finished bind.
struct Session {
    int fd = -1;
    int lock_fd = -1; // served destinations only
    pid_t owner = 0;  // the process that bound it; only it removes the files
    uint64_t id = 0;
    PeerName name;
    std::string dir;
    std::string path;
    // Device and inode of the socket file as bound. They stay 0 until the bind has succeeded,
    // which keeps a failed bind from removing a socket file that belongs to someone else.
    dev_t dev = 0;
    ino_t ino = 0;
    std::vector<uint32_t> subscriptions;
    std::deque<Record> kept; // arrived while a receive waited for another token
};

// Both maps keep their elements in place when others are added, so the pointers from find_session
// and find_record hold until that very entry is erased. Handles and record ids count upwards and
// are not reused.
struct State {
    std::map<int32_t, Session> sessions;
    std::unordered_map<uint64_t, Record> records;
    int32_t next_handle = 1;
    uint64_t next_record = 1;
    uint32_t next_session = 0;
    uint32_t next_token = 0;
    uint64_t dropped = 0;
    bool cleanup_registered = false;

    // Closes descriptors only; socket files and markers are removed by close_session, which the
    // exit handler runs earlier.
    ~State()
    {
        for (auto &entry : sessions) {
            if (entry.second.fd >= 0) {
                ::close(entry.second.fd);
            }
            if (entry.second.lock_fd >= 0) {
                ::close(entry.second.lock_fd);
            }
        }
    }
};

State &state()
{
    // bind_session calls this before it registers the exit handler. Exit work runs in reverse
    // order, so the handler still finds the state alive; registering first would turn that round.
    static State s;
    return s;
}

// Runs an entry point, turning an allocation failure into its failure value
// rather than letting it cross the C interface.
template <typename R, typename F>
R guarded(R failure, F &&body) noexcept
{
    // Whatever the body throws ends here. Changes it made before the throw stay as they are.
    try {
        return body();
    } catch (...) {
        return failure;
    }
}

Session *find_session(int32_t handle)
{
    auto &sessions = state().sessions;
    auto it = sessions.find(handle);
    return it == sessions.end() ? nullptr : &it->second;
}

Record *find_record(const vesk_msg *msg)
{
    // The magic word turns away a vesk_msg that was not filled here. A dropped record fails at the
    // lookup instead, as its id is gone from the map.
    if (msg == nullptr || msg->opaque[0] != kRecordMagic) {
        return nullptr;
    }
    auto &records = state().records;
    auto it = records.find(msg->opaque[1]);
    return it == records.end() ? nullptr : &it->second;
}

void fill_record(vesk_msg *msg, Record rec)
{
    State &st = state();
    const uint64_t id = st.next_record++;
    // Stored before msg is touched, so if memory runs out the caller's msg keeps its old content.
    // A record that msg named before is not released; vesk_drop has to do that first.
    st.records.emplace(id, std::move(rec));
    std::memset(msg, 0, sizeof *msg);
    msg->opaque[0] = kRecordMagic;
    msg->opaque[1] = id;
}

uint32_t fresh_token()
{
    State &st = state();
    // Zero is skipped on wrap-around because it means "no token": matches would accept any message
    // for it.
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
    // The process id fills the high half and the counter the low half: process 1234 (0x4D2) gives
    // its first session 0x000004D200000001. A forked child continues the same counter but differs
    // in the high half.
    return (static_cast<uint64_t>(static_cast<uint32_t>(getpid())) << 32) | st.next_session;
}

int64_t now_ms()
{
    using namespace std::chrono;
    // The steady clock does not jump when the system time is set, so a receive deadline keeps its
    // length.
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

bool make_address(const std::string &path, sockaddr_un *addr)
{
    std::memset(addr, 0, sizeof *addr);
    addr->sun_family = AF_UNIX;
    // The terminator needs a byte too: with the 108-byte sun_path of Linux, 107 characters fit and
    // 108 do not.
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

// Whether a socket file exists that nobody listens on any more.
bool is_stale_socket(const std::string &path)
{
    struct stat st {};
    // lstat does not follow links, so a symbolic link or an ordinary file of that name is not
    // taken for a stale socket and is left in place.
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
    // Connecting a datagram socket sends nothing to the peer. It is refused when the file exists
    // but no socket is bound to it; any other error leaves the question open and counts as not
    // stale.
    const int rc = ::connect(probe, reinterpret_cast<const sockaddr *>(&addr), sizeof addr);
    // Saved at once, since close may change errno.
    const int err = errno;
    ::close(probe);
    return rc != 0 && err == ECONNREFUSED;
}

enum class BindResult { Bound, InUse, Failed };

// Binds `fd` to `path`, replacing a stale socket file of a dead session.
BindResult bind_socket(int fd, const std::string &path)
{
    sockaddr_un addr;
    if (!make_address(path, &addr)) {
        return BindResult::Failed;
    }
    // The first round may find and remove a stale file, and the second binds in its place. If
    // another process takes the name in between, the result is InUse.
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

// Compares device and inode because the path may meanwhile name a newer socket of another session,
// which has to survive.
void unlink_if_ours(const Session &s)
{
    struct stat st {};
    if (lstat(s.path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && st.st_dev == s.dev &&
        st.st_ino == s.ino) {
        ::unlink(s.path.c_str());
    }
}

// Closes a session's descriptors; the process that bound it also removes its
// socket file and subscription markers, before giving up the destination's
// lock so that a successor's fresh socket is never removed.
void close_session(Session &s)
{
    // A forked child holds copies of the descriptors, but the parent still uses the files, so the
    // child only closes. The lock file itself is left behind: removing it would let two servers
    // lock two different files of the same name.
    if (s.owner == getpid()) {
        unlink_if_ours(s);
        for (uint32_t opcode : s.subscriptions) {
            ::unlink(path_in(s.dir, marker_name(opcode, s.name)).c_str());
        }
    }
    if (s.fd >= 0) {
        ::close(s.fd);
        s.fd = -1;
    }
    if (s.lock_fd >= 0) {
        ::close(s.lock_fd);
        s.lock_fd = -1;
    }
}

void close_sessions_at_exit()
{
    State &st = state();
    for (auto &entry : st.sessions) {
        // Caught per session, so that one failure does not keep the remaining sessions from being
        // closed.
        try {
            close_session(entry.second);
        } catch (...) {
            // Out of memory while naming a file: leave that file behind.
        }
    }
    st.sessions.clear();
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
    // The buffer is only ever raised. The result is ignored because the kernel may grant less than
    // asked; a datagram that is then too large fails in sendmsg.
    if (sndbuf < kWanted) {
        ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &kWanted, sizeof kWanted);
    }
    timeval wait{};
    // Split into whole seconds and microseconds: 1500 ms would become 1 s and 500000 us.
    wait.tv_sec = VESK_LOCAL_SEND_WAIT_MS / 1000;
    wait.tv_usec = (VESK_LOCAL_SEND_WAIT_MS % 1000) * 1000;
    return ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait) == 0;
}

// Builds the session in a local variable and stores it last, so every failure on the way needs
// just close_session. A served destination takes its lock before its socket, because only the lock
// holder may replace the socket file. Outside serve mode ap and addr are not used.
int32_t bind_session(int32_t mode, int32_t ap, const vesk_bind_addr *addr)
{
    State &st = state();
    if (!st.cleanup_registered) {
        if (std::atexit(close_sessions_at_exit) != 0) {
            return -1;
        }
        st.cleanup_registered = true;
    }
    std::optional<std::string> dir = runtime_dir();
    if (!dir) {
        return -1;
    }
    Session s;
    s.owner = getpid();
    s.dir = *dir;
    s.id = fresh_session_id();
    const bool serve = mode == VESK_LOCAL_BIND_SERVE;
    if (serve) {
        if (addr == nullptr) {
            return -1;
        }
        // The node is big-endian in the first four bytes: FE 00 00 01 becomes 0xFE000001.
        const uint32_t node = (static_cast<uint32_t>(addr->bytes[0]) << 24) |
                              (static_cast<uint32_t>(addr->bytes[1]) << 16) |
                              (static_cast<uint32_t>(addr->bytes[2]) << 8) | addr->bytes[3];
        s.name = PeerName::served(node, static_cast<uint32_t>(ap));
        const std::string lock_path = path_in(s.dir, socket_name(s.name) + ".lock");
        s.lock_fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (s.lock_fd < 0) {
            return -1;
        }
        // LOCK_NB makes a second server fail at once instead of waiting for the first one to end.
        if (::flock(s.lock_fd, LOCK_EX | LOCK_NB) != 0) {
            close_session(s); // a live session serves it
            return -1;
        }
    }
    s.fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s.fd < 0 || !configure_socket(s.fd)) {
        close_session(s);
        return -1;
    }
    BindResult bound = BindResult::Failed;
    for (int attempt = 0; attempt < kMaxBindAttempts; ++attempt) {
        // A client's name comes from its id, so it is built again after each change of id. A
        // failed bind leaves the socket unbound and fit for the next attempt.
        if (!serve) {
            s.name = PeerName::client(s.id);
        }
        s.path = path_in(s.dir, socket_name(s.name));
        bound = bind_socket(s.fd, s.path);
        if (bound != BindResult::InUse || serve) {
            break;
        }
        s.id = fresh_session_id(); // a live socket of that id exists: take another
    }
    if (bound != BindResult::Bound) {
        close_session(s);
        return -1;
    }
    struct stat sst {};
    // Remembered for unlink_if_ours. If this fails, both values stay 0 and the file is not
    // recognised as ours on close.
    if (lstat(s.path.c_str(), &sst) == 0) {
        s.dev = sst.st_dev;
        s.ino = sst.st_ino;
    }
    // Stops before the counter can overflow; the last handle given out is 2147483646.
    if (st.next_handle == INT32_MAX) {
        close_session(s);
        return -1;
    }
    const int32_t handle = st.next_handle++;
    st.sessions.emplace(handle, std::move(s));
    return handle;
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
    // The payload part is left out when empty, so a null payload pointer never reaches the kernel.
    mh.msg_iovlen = len != 0 ? 2 : 1;
    // A signal restarts the send, and with it the full send wait. Other errors, including a
    // receiver's queue that stays full for the whole wait, end it with errno kept for the caller.
    for (;;) {
        const ssize_t n = ::sendmsg(s.fd, &mh, MSG_NOSIGNAL);
        if (n >= 0) {
            return static_cast<size_t>(n) == kHeaderSize + len;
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
        return -1;
    }
    const std::string prefix = marker_prefix(opcode);
    // Names are collected first, because the loop below deletes markers and would otherwise change
    // the directory while it is being read.
    std::vector<std::string> markers;
    while (const dirent *e = ::readdir(d)) {
        const std::string_view entry(e->d_name);
        // Strictly longer: a bare prefix names no subscriber.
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
        // A subscriber that cannot take the message for another reason, such as a full queue, is
        // not counted but keeps its marker. The sender's own marker is not skipped.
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

// Sends an answer, a message to one served destination, or one to all subscribers. An answer goes
// to the socket the request came from, and dest is then only recorded in the header. The result is
// 0 for a single receiver and the number reached for subscribers, where 0 is a success as well.
int32_t send_message(int32_t handle, const vesk_addr *dest, uint32_t opcode, const void *payload,
                     uint32_t len, vesk_msg *sent, const vesk_msg *answers)
{
    Session *s = find_session(handle);
    if (s == nullptr || s->fd < 0 || len > kMaxPayload || (payload == nullptr && len != 0)) {
        return -1;
    }
    Header h;
    h.opcode = opcode;
    h.sender = s->id;
    h.payload_len = len;
    // Follows the pointer, not the length: a non-null pointer with length 0 sends an empty
    // payload, which the receiver can tell from none.
    h.flags = payload != nullptr ? kFlagPayload : 0;
    if (dest != nullptr) {
        h.dest_node = dest->node;
        h.dest_ap = dest->ap;
    }
    std::optional<PeerName> to;
    if (answers != nullptr) {
        const Record *asked = find_record(answers);
        if (asked == nullptr || !asked->received || !asked->return_address) {
            return -1;
        }
        to = asked->return_address;
        // The answer carries the request's token back, which is what the waiting receive compares.
        h.token = asked->token;
        h.flags |= kFlagAnswer;
    } else {
        if (dest == nullptr) {
            return -1;
        }
        if (dest->node != VESK_LOCAL_NODE_SUBSCRIBERS) {
            to = PeerName::served(dest->node, dest->ap);
        }
        // Only a caller that takes the sent record can learn the token, so without one the message
        // carries 0 and no number is used up.
        h.token = sent != nullptr ? fresh_token() : 0;
    }
    uint8_t header[kHeaderSize];
    encode_header(h, header);
    int32_t result;
    if (to) {
        result = send_datagram(*s, *to, header, payload, len) ? 0 : -1;
    } else {
        result = send_to_subscribers(*s, opcode, header, payload, len);
    }
    // Nothing is stored after a failure, so msg is then left alone and there is no record to drop.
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

enum class ReadResult { Message, Nothing, Dropped, Failed };

// Takes one datagram from the socket without waiting and checks it.
ReadResult read_datagram(Session &s, Record *out)
{
    State &st = state();
    uint8_t probe = 0;
    // MSG_TRUNC makes recv report the datagram's true length although no bytes are copied, and
    // MSG_PEEK leaves it queued. The payload buffer can then be made to fit.
    ssize_t full = ::recv(s.fd, &probe, 0, MSG_PEEK | MSG_TRUNC | MSG_DONTWAIT);
    if (full < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
            return ReadResult::Nothing;
        }
        return ReadResult::Failed;
    }
    const auto len = static_cast<size_t>(full);
    // Reading a single byte is enough to discard a datagram, since the kernel throws away the
    // rest. Left queued, it would block all later ones.
    if (len < kHeaderSize || len > kMaxDatagram) {
        (void)::recv(s.fd, &probe, sizeof probe, MSG_DONTWAIT); // discard it
        ++st.dropped;
        return ReadResult::Dropped;
    }
    uint8_t header[kHeaderSize];
    const size_t payload_len = len - kHeaderSize;
    // At least one byte, so that an empty payload still has a non-null pointer.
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
    Record rec;
    rec.received = true;
    rec.answer = (h->flags & kFlagAnswer) != 0;
    rec.has_payload = (h->flags & kFlagPayload) != 0;
    rec.opcode = h->opcode;
    rec.token = h->token;
    rec.sender = h->sender;
    rec.dest = vesk_addr{h->dest_node, h->dest_ap};
    if (rec.has_payload) {
        rec.payload = std::move(payload);
        rec.size = h->payload_len;
    }
    // The return address is the socket the kernel names as the sender's,
    // reduced to its file name and accepted only if it is one of ours.
    constexpr size_t kPathOffset = offsetof(sockaddr_un, sun_path);
    // A sender whose socket has no name gives just the address family. Its message is delivered
    // without a return address, and send_message refuses to answer it.
    if (mh.msg_namelen > kPathOffset) {
        // The kernel need not terminate sun_path, so the search for the end stops at the length it
        // reported.
        const size_t max = std::min<size_t>(mh.msg_namelen - kPathOffset, sizeof from.sun_path);
        std::string_view path(from.sun_path, strnlen(from.sun_path, max));
        const size_t slash = path.rfind('/');
        rec.return_address =
            parse_socket_name(slash == std::string_view::npos ? path : path.substr(slash + 1));
    }
    *out = std::move(rec);
    return ReadResult::Message;
}

bool matches(const Record &rec, uint32_t token)
{
    // The answer flag is needed too: token numbers are counted per process, so another process's
    // request may carry the same one. Token 0 takes any message.
    return token == 0 || (rec.answer && rec.token == token);
}

// Looks through the kept messages first, then alternates between emptying the socket and waiting.
// Messages that do not match are kept in order of arrival for a later receive, so waiting for one
// answer loses nothing.
int32_t receive(int32_t handle, vesk_msg *msg, const uint32_t options[VESK_RECV_OPTION_WORDS])
{
    Session *s = find_session(handle);
    if (s == nullptr || s->fd < 0 || msg == nullptr || options == nullptr) {
        return -1;
    }
    const uint32_t token = options[3];
    // The limit counts in units: options[2] of 5 with the default unit gives 5000 ms. The product
    // is 64-bit, and even the largest limit and unit together fit.
    const int64_t deadline = now_ms() + static_cast<int64_t>(options[2] * time_unit_ms());

    for (auto it = s->kept.begin(); it != s->kept.end(); ++it) {
        if (matches(*it, token)) {
            Record rec = std::move(*it);
            // The record was moved out first, because erase destroys the element.
            s->kept.erase(it);
            fill_record(msg, std::move(rec));
            return 0;
        }
    }
    for (;;) {
        for (int reads = 0; reads < kReadsPerPass; ++reads) {
            Record rec;
            const ReadResult r = read_datagram(*s, &rec);
            if (r == ReadResult::Nothing) {
                break;
            }
            if (r == ReadResult::Failed) {
                return -1;
            }
            if (r == ReadResult::Message) {
                if (matches(rec, token)) {
                    fill_record(msg, std::move(rec));
                    return 0;
                }
                s->kept.push_back(std::move(rec));
            }
        }
        // Checked after the reads, so a limit of 0 still delivers a message that is already
        // waiting.
        const int64_t remaining = deadline - now_ms();
        if (remaining <= 0) {
            return -1;
        }
        pollfd p{s->fd, POLLIN, 0};
        // poll takes an int, so a longer wait is split over several rounds. A timeout or a signal
        // also goes round again, which gives the socket one last look before the deadline ends the
        // receive.
        const int rc = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(remaining, INT_MAX)));
        if (rc < 0 && errno != EINTR) {
            return -1;
        }
    }
}

int32_t subscribe(int32_t handle, uint32_t opcode, uint32_t options)
{
    Session *s = find_session(handle);
    if (s == nullptr || s->fd < 0 || options != VESK_LOCAL_OPTION_SUBSCRIBE) {
        return -1;
    }
    // The marker is an empty file whose name holds the opcode and this session's socket name;
    // senders find subscribers by these names alone.
    const std::string marker = path_in(s->dir, marker_name(opcode, s->name));
    const int fd = ::open(marker.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        return -1;
    }
    ::close(fd);
    // Subscribing twice reopens the same marker and succeeds, but the opcode is listed once, so
    // close_session removes it once.
    if (std::find(s->subscriptions.begin(), s->subscriptions.end(), opcode) ==
        s->subscriptions.end()) {
        s->subscriptions.push_back(opcode);
    }
    return 0;
}

} // namespace
} // namespace vesk_local

using namespace vesk_local;

extern "C" {

int32_t vesk_bind(int32_t mode, int32_t ap, const vesk_bind_addr *addr, const char *name)
{
    (void)name; // never part of any file name
    return guarded<int32_t>(-1, [&] { return bind_session(mode, ap, addr); });
}

int32_t vesk_send(int32_t handle, const vesk_addr *dest, uint32_t opcode, const void *payload,
                  uint32_t len, vesk_msg *sent, const vesk_msg *answers, uint32_t flags)
{
    (void)flags;
    return guarded<int32_t>(
        -1, [&] { return send_message(handle, dest, opcode, payload, len, sent, answers); });
}

uint32_t vesk_rr_token_get(const vesk_msg *sent)
{
    const Record *rec = find_record(sent);
    return rec == nullptr ? 0 : rec->token;
}

int32_t vesk_recv(int32_t handle, vesk_msg *msg, const uint32_t options[VESK_RECV_OPTION_WORDS])
{
    return guarded<int32_t>(-1, [&] { return receive(handle, msg, options); });
}

int32_t vesk_drop(int32_t handle, vesk_msg *msg)
{
    (void)handle; // the record alone says what is released
    if (find_record(msg) == nullptr) {
        return -1;
    }
    // Frees the payload too, so pointers from vesk_payload_get end here. Copies of msg name the
    // same record, and dropping one a second time returns -1.
    state().records.erase(msg->opaque[1]);
    return 0;
}

void *vesk_payload_get(const vesk_msg *msg)
{
    const Record *rec = find_record(msg);
    // The record keeps ownership. Null means an unknown record or no payload; an empty payload
    // gives a non-null pointer with size 0.
    return rec == nullptr ? nullptr : rec->payload.get();
}

uint32_t vesk_payload_size(const vesk_msg *msg)
{
    const Record *rec = find_record(msg);
    return rec == nullptr ? 0 : rec->size;
}

uint32_t vesk_opc_get(const vesk_msg *msg)
{
    const Record *rec = find_record(msg);
    return rec == nullptr ? 0 : rec->opcode;
}

int32_t vesk_options_set(int32_t handle, uint32_t opcode, uint32_t options)
{
    return guarded<int32_t>(-1, [&] { return subscribe(handle, opcode, options); });
}

int vesk_local_fd(int32_t handle)
{
    const Session *s = find_session(handle);
    // The session still owns the descriptor, so the caller may poll it but not close it. Kept
    // messages do not make it readable; vesk_local_pending tells of those.
    return s == nullptr ? -1 : s->fd;
}

int32_t vesk_local_pending(int32_t handle)
{
    const Session *s = find_session(handle);
    if (s == nullptr) {
        return -1;
    }
    // Counts only messages already read and set aside, not datagrams still queued in the socket.
    return static_cast<int32_t>(std::min<size_t>(s->kept.size(), INT32_MAX));
}

int32_t vesk_local_close(int32_t handle)
{
    return guarded<int32_t>(-1, [&] {
        Session *s = find_session(handle);
        if (s == nullptr) {
            return -1;
        }
        close_session(*s);
        // Kept messages go with the session, while records already handed out live in the state
        // and stay valid until they are dropped.
        state().sessions.erase(handle);
        return 0;
    });
}

uint64_t vesk_local_session_id(int32_t handle)
{
    const Session *s = find_session(handle);
    return s == nullptr ? 0 : s->id;
}

uint32_t vesk_local_token(const vesk_msg *msg)
{
    return vesk_rr_token_get(msg);
}

uint64_t vesk_local_sender(const vesk_msg *msg)
{
    const Record *rec = find_record(msg);
    return rec == nullptr ? 0 : rec->sender;
}

vesk_addr vesk_local_dest(const vesk_msg *msg)
{
    const Record *rec = find_record(msg);
    return rec == nullptr ? vesk_addr{0, 0} : rec->dest;
}

int vesk_local_is_answer(const vesk_msg *msg)
{
    const Record *rec = find_record(msg);
    return rec != nullptr && rec->answer ? 1 : 0;
}

uint64_t vesk_local_dropped_datagrams(void)
{
    // Counted for the whole process, closed sessions included.
    return state().dropped;
}

} // extern "C"
