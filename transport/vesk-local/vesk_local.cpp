// Local transport: libvesk.so over Unix datagram sockets in one runtime
// directory. This file holds the exported C interface only; sessions are in
// session.cpp, their sockets in sockets.cpp, the datagram layout in wire.cpp
// and the reading of the environment in environment.cpp.
#include "vesk_local.h"

#include <algorithm>
#include <climits>
#include <cstddef>
#include <cstring>
#include <optional>
#include <string>

#include "environment.h"
#include "failure.h"
#include "session.h"
#include "wire.h"

using namespace vesk_local;

extern "C" {

int32_t vesk_bind(int32_t mode, int32_t ap, const vesk_bind_addr *addr, const char *name)
{
    (void)name; // never part of any file name
    note_operation("bind");
    return guarded<int32_t>(-1, [&] { return bind_session(mode, ap, addr); });
}

int32_t vesk_send(int32_t handle, const vesk_addr *dest, uint32_t opcode, const void *payload,
                  uint32_t len, vesk_msg *sent, const vesk_msg *answers, uint32_t flags)
{
    (void)flags;
    note_operation("send");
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
    note_operation("recv");
    return guarded<int32_t>(-1, [&] { return receive(handle, msg, options); });
}

int32_t vesk_drop(int32_t handle, vesk_msg *msg)
{
    (void)handle; // the record alone says what is released
    // The lookup comes first, so opaque[1] serves as a key only for a message that has a record.
    // Only the failing path notes an operation.
    if (find_record(msg) == nullptr) {
        note_operation("drop");
        note_failure(VESK_LOCAL_CAUSE_BAD_ARGUMENT);
        return -1;
    }
    state().records.remove(msg->opaque[1]);
    return 0;
}

// The pointer is borrowed: the record's unique_ptr keeps ownership, so the caller must not free it
// or use it once the record is gone. A message received with the payload flag but no bytes still
// gives a non-null pointer, because read_datagram allocates one byte for it; without the flag the
// result is null.
void *vesk_payload_get(const vesk_msg *msg)
{
    const Record *rec = find_record(msg);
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
    note_operation("options_set");
    return guarded<int32_t>(-1, [&] { return subscribe(handle, opcode, options); });
}

int vesk_local_fd(int32_t handle)
{
    return guarded<int>(-1, [&] {
        Session *s = find_session(handle);
        return s == nullptr || !usable(*s) ? -1 : s->fd;
    });
}

int32_t vesk_local_pending(int32_t handle)
{
    const Session *s = find_session(handle);
    if (s == nullptr) {
        return -1;
    }
    // Counts what the session holds in kept, not datagrams still queued in the kernel. The cap
    // keeps the cast in range: 3000000000 entries would give 2147483647, not a negative number.
    return static_cast<int32_t>(std::min<size_t>(s->kept.size(), INT32_MAX));
}

int32_t vesk_local_close(int32_t handle)
{
    return guarded<int32_t>(-1, [&] {
        Session *s = find_session(handle);
        if (s == nullptr) {
            note_operation("close");
            note_failure(VESK_LOCAL_CAUSE_BAD_ARGUMENT);
            return -1;
        }
        // close_session works on the session object, so it runs before the erase; s must not be
        // used after that.
        close_session(*s);
        State &st = state();
        st.sessions.erase(handle);
        st.forget_last_session();
        return 0;
    });
}

uint64_t vesk_local_session_id(int32_t handle)
{
    const Session *s = find_session(handle);
    return s == nullptr ? 0 : s->id;
}

uint32_t vesk_local_token(const vesk_msg *msg) { return vesk_rr_token_get(msg); }

// For a received message this is the id carried in its header, not the socket address the kernel
// reported.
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

// read_datagram raises this count for truncated or malformed datagrams and for those without an
// accepted return address, whichever session read them.
uint64_t vesk_local_dropped_datagrams(void) { return state().dropped; }

uint64_t vesk_local_time_unit_ms(void) { return time_unit_ms(); }

int32_t vesk_local_runtime_dir(char *buf, uint32_t size)
{
    return guarded<int32_t>(-1, [&]() -> int32_t {
        std::optional<std::string> dir = runtime_dir();
        if (!dir || dir->size() > INT32_MAX - 1) {
            return -1;
        }
        // The terminator must fit too: a 20-character path needs a size of 21. Otherwise buf is
        // left untouched and the length is still returned, so a result not below size means
        // nothing was copied.
        if (buf != nullptr && dir->size() < size) {
            std::memcpy(buf, dir->c_str(), dir->size() + 1);
        }
        return static_cast<int32_t>(dir->size());
    });
}

int32_t vesk_local_set_send_wait(int32_t handle, uint32_t ms)
{
    Session *s = find_session(handle);
    if (s == nullptr || ms > VESK_LOCAL_SEND_WAIT_MS) {
        return -1;
    }
    // Only the number is stored here; the socket's own timeout changes later, when send_datagram
    // sets it from the time left to its deadline.
    s->send_wait_ms = static_cast<int>(ms);
    return 0;
}

// Callers can walk the list from index 0 until -1 comes back. 1 means that send_to_subscribers
// gave up the subscription, 0 that it was kept despite the miss. A name takes up to 19 bytes with
// its terminator, and name may be null when only the result matters.
int32_t vesk_local_unreached(int32_t handle, uint32_t index, char name[VESK_LOCAL_NAME_SIZE])
{
    return guarded<int32_t>(-1, [&] {
        const Session *s = find_session(handle);
        if (s == nullptr || index >= s->unreached.size()) {
            return -1;
        }
        const Unreached &u = s->unreached[index];
        if (name != nullptr) {
            const std::string n = socket_name(u.peer);
            std::memcpy(name, n.c_str(), n.size() + 1);
        }
        return u.removed ? 1 : 0;
    });
}

} // extern "C"
