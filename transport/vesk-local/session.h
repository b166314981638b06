// The local transport's process-wide state (sessions, the records of sent
// and received messages) and the entry points the C API in vesk_local.cpp
// calls. A served destination's socket is named after (node, access point)
// and guarded by a lock file whose flock lives exactly as long as the
// serving session, so a dead server's socket file is recognised and replaced.
#pragma once

#include <sys/types.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "failure.h"
#include "vesk.h"
#include "vesk_local.h"
#include "wire.h"

namespace vesk_local {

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

// A request whose answer may still be taken, and where that answer must
// come from: the served destination the request went to, or (none) any
// session, for a delivery to subscribers.
struct Awaited {
    uint32_t token = 0;
    std::optional<PeerName> from;
};

// A peer that a send did not reach, and whether it was given up (its
// subscription removed).
struct Unreached {
    PeerName peer;
    bool removed = false;
};

struct Session {
    int fd = -1;
    int lock_fd = -1; // served destinations only
    int dir_fd = -1;  // the runtime directory checked at bind, held open (O_PATH)
    pid_t owner = 0;  // the process that bound it; only it uses it and removes the files
    uint64_t id = 0;
    PeerName name;
    std::string dir; // the directory's canonical path: how peers' addresses must begin
    // How this process addresses sockets in it: `dir` and a slash when
    // nobody else can redirect that path, else "/proc/self/fd/<dir_fd>/".
    std::string via;
    dev_t dev = 0;
    ino_t ino = 0;
    std::vector<uint32_t> subscriptions;
    std::deque<Record> kept; // arrived while a receive waited for another token
    size_t kept_bytes = 0;
    // This session's requests whose answers may still be taken, oldest
    // first (the 4,096 newest at most); an answer bearing any other token,
    // or coming from anywhere else, has no one waiting for it.
    std::deque<Awaited> awaited_order;
    int send_wait_ms = VESK_LOCAL_SEND_WAIT_MS; // longest a send waits for room at a peer
    int socket_wait_ms = 0;                     // the socket's SO_SNDTIMEO as last set
    uint64_t unit_ms = 1000; // of a receive's time limit, read from the environment at bind
    // The address the last datagram went to, kept for the next one to the
    // same peer (most sends go to the one service), so that its name is not
    // formatted again on every send.
    bool last_to_set = false;
    PeerName last_to;
    sockaddr_un last_addr{};
    // The sender whose return address was checked last, as the kernel named
    // it, and that address: a session mostly hears from one peer, whose
    // path is then compared rather than taken apart again.
    std::string last_from;
    PeerName last_from_name;
    std::vector<Unreached> unreached;  // of the most recent send
    std::map<std::string, int> misses; // subscribers' consecutive full queues
};

// The records that vesk_msg handles name. A record's id is its slot and
// the slot's generation, which every drop advances: slots are reused, and a
// handle to a dropped record (or a copy of such a handle) never names the
// slot's next record.
class RecordStore {
public:
    uint64_t add(Record &&rec);
    Record *find(uint64_t id); // valid until the next add
    bool remove(uint64_t id);

private:
    struct Slot {
        Record rec;
        uint32_t generation = 1;
        bool used = false;
    };
    std::vector<Slot> slots_;
    std::vector<uint32_t> free_;
};

struct State {
    std::map<int32_t, Session> sessions;
    RecordStore records;
    int32_t next_handle = 1;
    // Of the lower half of session ids; starts at a random number.
    uint32_t next_session = 0;
    bool next_session_drawn = false;
    uint32_t next_token = 0;
    uint64_t dropped = 0;
    bool cleanup_registered = false;
    // The session found last and its handle (0: none; handles start at 1):
    // most calls name one session over and over. Forgotten whenever a
    // session is removed.
    int32_t last_handle = 0;
    Session *last_session = nullptr;

    void forget_last_session()
    {
        last_handle = 0;
        last_session = nullptr;
    }

    ~State()
    {
        for (auto &entry : sessions) {
            if (entry.second.fd >= 0) {
                ::close(entry.second.fd);
            }
            if (entry.second.lock_fd >= 0) {
                ::close(entry.second.lock_fd);
            }
            if (entry.second.dir_fd >= 0) {
                ::close(entry.second.dir_fd);
            }
        }
    }
};

// The one state of this process, created on first use. Inline, so that
// the calls on every operation's path cost a test of the guard.
inline State &state()
{
    static State s;
    return s;
}

// getpid(), without a system call after the first use in a process.
pid_t current_pid();

// Runs an entry point, turning an allocation failure into its failure value
// rather than letting it cross the C interface.
template <typename R, typename F>
R guarded(R failure, F &&body) noexcept
{
    try {
        return body();
    } catch (...) {
        note_failure(VESK_LOCAL_CAUSE_SYSTEM, ENOMEM);
        return failure;
    }
}

// The session of a handle, the record of a vesk_msg: nullptr when unknown.
Session *find_session(int32_t handle);
Record *find_record(const vesk_msg *msg);

// Stores the record and makes `msg` name it.
void fill_record(vesk_msg *msg, Record &&rec);

// Closes a session's descriptors and, in the process that bound it, removes
// its files.
void close_session(Session &s);

// Whether this process may use the session. A session inherited across
// fork(2) is never shared with the parent: a client session gets an
// endpoint of its own here (a fresh socket and session id, no kept
// messages, no awaited tokens, the same subscriptions); a served one is
// closed in the child, which cannot serve the parent's destination.
bool usable(Session &s);

// The work behind vesk_bind, vesk_send, vesk_recv and vesk_options_set.
int32_t bind_session(int32_t mode, int32_t ap, const vesk_bind_addr *addr);
int32_t send_message(int32_t handle, const vesk_addr *dest, uint32_t opcode, const void *payload,
                     uint32_t len, vesk_msg *sent, const vesk_msg *answers);
int32_t receive(int32_t handle, vesk_msg *msg, const uint32_t options[VESK_RECV_OPTION_WORDS]);
int32_t subscribe(int32_t handle, uint32_t opcode, uint32_t options);

} // namespace vesk_local
