/*
 * Keeps each message's whole state inside the caller's own vesk_msg, so sending, receiving and
 * releasing touch no heap. vesk_send and vesk_recv write a record there, the getters read it back,
 * and vesk_drop marks it released. The reply last set, the token counter and the two tallies are
 * shared by all handles, which are ignored.
 */
#include "quiet_transport.h"

#include <cstring>

#include "vesk.h"

namespace callhome_alloc {

namespace {

// What a record holds: which kind it is and, for a received one, what it
// carries. Lives in the caller's vesk_msg.
struct Record {
    uint32_t kind; // 0 empty, 1 sent, 2 received, 3 released
    // For a sent record, drawn from next_token; for a received one, the fourth option word of the
    // receive.
    uint32_t token;
    const uint8_t *payload;
    uint32_t len;
    uint32_t opcode;
};
// The record is laid over the caller's vesk_msg, so a field that made it larger would write past
// the message; this stops the build instead.
static_assert(sizeof(Record) <= sizeof(vesk_msg));

const uint8_t *reply_payload = nullptr;
uint32_t reply_len = 0;
uint32_t reply_opcode = 0;
uint32_t next_token = 1;
int live_received = 0;
int bad_drops = 0;

Record *record_of(vesk_msg *msg) { return reinterpret_cast<Record *>(msg); }
const Record *record_of(const vesk_msg *msg) { return reinterpret_cast<const Record *>(msg); }

} // namespace

void quiet_transport_set_reply(const uint8_t *payload, uint32_t len, uint32_t opcode)
{
    reply_payload = payload;
    reply_len = len;
    reply_opcode = opcode;
}

void quiet_transport_make_received(vesk_msg *msg, uint32_t opcode, const uint8_t *payload,
                                   uint32_t len)
{
    std::memset(msg, 0, sizeof *msg);
    *record_of(msg) = Record{2, 0, payload, len, opcode};
}

int quiet_transport_live_received() { return live_received; }
int quiet_transport_bad_drops() { return bad_drops; }

} // namespace callhome_alloc

using namespace callhome_alloc;

extern "C" {

int32_t vesk_bind(int32_t, int32_t, const vesk_bind_addr *, const char *) { return 5; }

int32_t vesk_send(int32_t, const vesk_addr *, uint32_t, const void *, uint32_t, vesk_msg *sent,
                  const vesk_msg *, uint32_t)
{
    // Without a `sent` record no token is used up: next_token moves only when there is somewhere
    // to store it.
    if (sent != nullptr) {
        std::memset(sent, 0, sizeof *sent);
        *record_of(sent) = Record{1, next_token++, nullptr, 0, 0};
    }
    return 0;
}

uint32_t vesk_rr_token_get(const vesk_msg *sent) { return record_of(sent)->token; }

int32_t vesk_recv(int32_t, vesk_msg *msg, const uint32_t options[VESK_RECV_OPTION_WORDS])
{
    std::memset(msg, 0, sizeof *msg);
    *record_of(msg) = Record{2, options[3], reply_payload, reply_len, reply_opcode};
    ++live_received;
    return 0;
}

int32_t vesk_drop(int32_t, vesk_msg *msg)
{
    Record *r = record_of(msg);
    // An all-zero message has kind 0 and a released one kind 3, so both count as bad. Receiving
    // once and dropping twice takes live_received from 1 to 0, then raises bad_drops to 1 and
    // returns -1.
    if (r->kind != 1 && r->kind != 2) {
        ++bad_drops;
        return -1;
    }
    if (r->kind == 2) {
        --live_received;
    }
    r->kind = 3;
    return 0;
}

void *vesk_payload_get(const vesk_msg *msg)
{
    return const_cast<uint8_t *>(record_of(msg)->payload);
}

uint32_t vesk_payload_size(const vesk_msg *msg) { return record_of(msg)->len; }

uint32_t vesk_opc_get(const vesk_msg *msg) { return record_of(msg)->opcode; }

int32_t vesk_options_set(int32_t, uint32_t, uint32_t) { return 0; }

} // extern "C"
