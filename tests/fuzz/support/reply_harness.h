// The service's reply, scripted from the fuzz input, for the targets that
// run a request/reply operation against the recording test transport.
//
// Input layout: byte 0 holds flags, the rest is the reply's payload.
//   bit 0  the caller passes its own session handle (5) instead of -1
//   bit 1  the reply carries no payload at all
//   bit 2  releasing the record of the sent request fails
//   bit 3  releasing the reply fails
//   bits 4-7  a variant, chosen by each target (which operation, which
//             out-parameters, whether the caller's allocator fails)
// An empty input is flags 0 and an empty payload.
//
// The library's own session is process-wide and never closed: the first
// input that needs it binds it (the transport's bind always succeeds), and
// every later input runs on it. Nothing here depends on which input came
// first.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <string>

#include "fuzz_check.h"
#include "vesk_test.h"

namespace callhome_fuzz {

inline constexpr int32_t kCallerHandle = 5;

struct ScriptedReply {
    int32_t handle = -1;
    bool no_payload = false;
    bool sent_release_fails = false;
    bool reply_release_fails = false;
    unsigned variant = 0;
    const uint8_t *payload = nullptr;
    uint32_t size = 0;

    // The payload as the operation sees it (null when there is none).
    const uint8_t *seen_payload() const { return no_payload ? nullptr : payload; }
    uint32_t seen_size() const { return no_payload ? 0 : size; }
};

// Reads the flags, resets the transport and scripts one reply bearing
// `reply_opcode`, then the results of the two releases in the order both
// exchanges make them (the sent request first, then the reply).
inline ScriptedReply script_reply(const uint8_t *data, size_t size, uint32_t reply_opcode)
{
    ScriptedReply r;
    const uint8_t flags = size > 0 ? data[0] : 0;
    r.handle = (flags & 0x01) ? kCallerHandle : -1;
    r.no_payload = (flags & 0x02) != 0;
    r.sent_release_fails = (flags & 0x04) != 0;
    r.reply_release_fails = (flags & 0x08) != 0;
    r.variant = flags >> 4;
    r.payload = size > 0 ? data + 1 : data;
    r.size = static_cast<uint32_t>(size > 0 ? size - 1 : 0);

    vesk_test_reset();
    static const uint8_t kNothing = 0;
    vesk_test_script_recv_reply(
        reply_opcode, r.no_payload ? nullptr : (r.size != 0 ? r.payload : &kNothing), r.size);
    vesk_test_script_drop(r.sent_release_fails ? -1 : 0);
    vesk_test_script_drop(r.reply_release_fails ? -1 : 0);
    return r;
}

// What the library must leave behind once an operation has returned: every
// received reply released exactly once, through the handle the caller
// passed; every sent request with a token released exactly once; nothing
// released twice or released without having been filled.
inline void check_transport_after(const ScriptedReply &r)
{
    FUZZ_CHECK(vesk_test_live_received() == 0, "%zu received replies never released",
               vesk_test_live_received());
    FUZZ_CHECK(vesk_test_live_sent() == 0, "%zu sent requests never released",
               vesk_test_live_sent());
    FUZZ_CHECK(vesk_test_bad_drops() == 0, "%zu releases of dead or unfilled records",
               vesk_test_bad_drops());
    for (size_t i = 0; i < vesk_test_call_count(); ++i) {
        const vesk_test_call *recv = vesk_test_call_at(i);
        if (recv->kind != VESK_TEST_RECV || recv->recv_record == 0) {
            continue;
        }
        size_t releases = 0;
        for (size_t j = i + 1; j < vesk_test_call_count(); ++j) {
            const vesk_test_call *drop = vesk_test_call_at(j);
            if (drop->kind == VESK_TEST_DROP && drop->record == recv->recv_record) {
                ++releases;
                FUZZ_CHECK(drop->handle == r.handle,
                           "reply released through handle %d, caller's %d", drop->handle, r.handle);
            }
        }
        FUZZ_CHECK(releases == 1, "reply released %zu times", releases);
    }
}

// The one request the operation sent, with its opcode.
inline void check_one_request(uint32_t opcode)
{
    FUZZ_CHECK(vesk_test_count(VESK_TEST_SEND) == 1, "%zu sends", vesk_test_count(VESK_TEST_SEND));
    for (size_t i = 0; i < vesk_test_call_count(); ++i) {
        const vesk_test_call *c = vesk_test_call_at(i);
        if (c->kind == VESK_TEST_SEND) {
            FUZZ_CHECK(c->opcode == opcode, "sent opcode 0x%X, expected 0x%X", c->opcode, opcode);
        }
    }
}

// The status and text a callhome_reply must hold after a status-reply
// exchange: the service's four status bytes and its text, cut to 2047
// characters and ending at the payload's end, when the exchange succeeded
// and the reply holds at least the status; FF FF FF FF and an empty text
// otherwise.
struct ExpectedStatusReply {
    bool service_answered = false;
    uint8_t status[4] = {0xFF, 0xFF, 0xFF, 0xFF};
    std::string text;
};

inline ExpectedStatusReply expected_status_reply(const ScriptedReply &r)
{
    ExpectedStatusReply e;
    if (r.sent_release_fails || r.no_payload || r.size < 4) {
        return e;
    }
    e.service_answered = true;
    memcpy(e.status, r.payload, 4);
    size_t room = r.size - 4;
    if (room > 2047) {
        room = 2047;
    }
    const char *text = reinterpret_cast<const char *>(r.payload + 4);
    e.text.assign(text, strnlen(text, room));
    return e;
}

inline void check_status_reply(const ExpectedStatusReply &e, const uint8_t status[4],
                               const char *text)
{
    FUZZ_CHECK(memcmp(status, e.status, 4) == 0,
               "status %02X %02X %02X %02X, expected %02X %02X %02X %02X", status[0], status[1],
               status[2], status[3], e.status[0], e.status[1], e.status[2], e.status[3]);
    const size_t n = strnlen(text, 2048);
    FUZZ_CHECK(n < 2048, "text without terminator inside the reply buffer");
    FUZZ_CHECK(n == e.text.size() && memcmp(text, e.text.data(), n) == 0,
               "text of %zu characters, expected %zu", n, e.text.size());
}

} // namespace callhome_fuzz
