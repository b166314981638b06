// The one encoder of the record payloads: alert records (with their FRU
// holders) and service information. The short forms' alerts have the same
// layout but are written by their own inline writer (alert/alert_record.h).
// The layout: a fixed-width name field; for an alert the number of its FRU
// holders, then each holder's list; then the record's own list. A list is
// its pair count (big-endian) followed by each pair's name and value with
// their terminators, in list order.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <glib.h>

#include "callhome.h"
#include "protocol/callhome_protocol.h"
#include "transport.h"

namespace callhome {

// What a record's payload is made of.
struct PayloadShape {
    const char *name;     // the name field's text (cut to name_field - 1 characters)
    size_t name_field;    // width of the name field in bytes
    bool holder_count;    // the number of holders follows the name field
    const GList *holders; // of ::fru_info, each contributing its nv_list first
    const GList *details; // of ::callhome_nv_pair: the record's own list, last
};

// Bytes of stack a payload is written into first: a typical alert (about
// 120 bytes) and records of about a dozen pairs of short texts fit, so
// sending them allocates nothing and one walk both writes and measures
// them. A larger payload is measured there and written again into a block.
inline constexpr size_t kPayloadStackBytes = 512;
static_assert(kPayloadStackBytes >= protocol::kServNameField + 2 * protocol::kListCountSize,
              "the widest name field, a holder count and a list count fit the stack buffer");

// Writes the payload at `out` as far as it fits in `room` bytes and returns
// its whole length: when that is at most `room`, the payload is complete.
// `room` holds at least the name field and two counts.
size_t write_payload(const PayloadShape &shape, uint8_t *out, size_t room);

// Encodes the record into one new g_malloc block of exactly its length:
// *buf_out, *len_out. Returns the position just past the last byte
// (*buf_out + *len_out).
uint8_t *encode_payload(const PayloadShape &shape, uint8_t **buf_out, uint32_t *len_out);

// For a payload that is sent and forgotten: hands it to
// take(const uint8_t *payload, uint32_t len), whose result it returns, from
// the stack when it fits there, else from one g_malloc block of its length,
// freed once take returns.
template <typename Take>
int32_t with_payload(const PayloadShape &shape, const Take &take)
{
    uint8_t stack[kPayloadStackBytes];
    const size_t len = write_payload(shape, stack, sizeof stack);
    if (len <= sizeof stack) {
        return take(static_cast<const uint8_t *>(stack), static_cast<uint32_t>(len));
    }
    const GOwned<uint8_t> heap(static_cast<uint8_t *>(g_malloc(len)));
    (void)write_payload(shape, heap.get(), len);
    return take(static_cast<const uint8_t *>(heap.get()), static_cast<uint32_t>(len));
}

} // namespace callhome
