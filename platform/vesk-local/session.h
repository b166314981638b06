// The local transport's process-wide state (sessions, the records of sent
// and received messages) and the entry points the C API in vesk_local.cpp
// calls. A served destination's socket is named after (node, access point)
// and guarded by a lock file whose flock lives exactly as long as the
// serving session, so a dead server's socket file is recognised and replaced.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "failure.h"
#include "vesk.h"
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

struct Session {
    int fd = -1;
    int lock_fd = -1; // served destinations only
    pid_t owner = 0;  // the process that bound it; only it removes the files
    uint64_t id = 0;
    PeerName name;
    std::string dir;
    std::string path;
    dev_t dev = 0;
    ino_t ino = 0;
    std::vector<uint32_t> subscriptions;
    std::deque<Record> kept; // arrived while a receive waited for another token
    // The last request sent with a token: a receive that awaits its answer
    // and runs out of time tells a peer gone from a silent one.
    uint32_t awaited_token = 0;
    vesk_addr awaited_dest{0, 0};
};

struct State {
    std::map<int32_t, Session> sessions;
    std::unordered_map<uint64_t, Record> records;
    int32_t next_handle = 1;
    uint64_t next_record = 1;
    uint32_t next_session = 0;
    uint32_t next_token = 0;
    uint64_t dropped = 0;
    bool cleanup_registered = false;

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

// The one state of this process, created on first use.
State &state();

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
void fill_record(vesk_msg *msg, Record rec);

// Closes a session's descriptors and, in the process that bound it, removes
// its files.
void close_session(Session &s);

// The work behind vesk_bind, vesk_send, vesk_recv and vesk_options_set.
int32_t bind_session(int32_t mode, int32_t ap, const vesk_bind_addr *addr);
int32_t send_message(int32_t handle, const vesk_addr *dest, uint32_t opcode, const void *payload,
                     uint32_t len, vesk_msg *sent, const vesk_msg *answers);
int32_t receive(int32_t handle, vesk_msg *msg, const uint32_t options[VESK_RECV_OPTION_WORDS]);
int32_t subscribe(int32_t handle, uint32_t opcode, uint32_t options);

} // namespace vesk_local
