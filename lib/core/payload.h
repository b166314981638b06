// The one encoder of the record payloads: alert records (with their FRU
// holders) and service information. Both are a fixed-width name field
// followed by name/value lists; an alert also carries the number of its
// holders after the name field, then each holder's list before its own.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <glib.h>

#include "callhome.h"

namespace callhome {

// What a record's payload is made of.
struct PayloadShape {
    const char *name;     // the name field's text (cut to name_field - 1 characters)
    size_t name_field;    // width of the name field in bytes
    bool holder_count;    // the number of holders follows the name field
    const GList *holders; // of ::fru_info, each contributing its nv_list first
    const GList *details; // of ::callhome_nv_pair: the record's own list, last
};

// Bytes of stack the encoder copies into before the payload's size is known.
inline constexpr size_t kEncodeStackBytes = 3072;
// List elements the walk past a full buffer notes for the second walk.
inline constexpr size_t kEncodeLaterNodes = 128;

// Encodes the record into one new g_malloc block of exactly its length:
// *buf_out, *len_out. Returns the position just past the last byte
// (*buf_out + *len_out).
//
// A list is its pair count (big-endian) followed by each pair's name and
// value with their terminators, in list order.
//
// One walk over the lists finds each text's end and copies the text into a
// stack buffer of kEncodeStackBytes; at the end of the walk the payload's
// size is known, it is allocated once and the buffer copied in. When the
// buffer fills first, the walk goes on measuring only, noting the first
// kEncodeLaterNodes list elements it passes, and a second walk from where
// the buffer filled writes the rest straight into the payload, taking the
// noted elements from the stack rather than one after the other from the
// list (which, for a record out of cache, is one miss after another).
//
// Stack: the encoder's frame is the 3 KiB buffer, the 1 KiB of noted
// elements and under 200 bytes of locals (4,288 bytes on x86-64 with g++ 12
// -O2, -fstack-usage), plus what strlen, memcpy and g_malloc use beneath
// it: under 5 KiB in all, which a device thread of 16 KiB or more has to
// spare. The buffer holds a record of about 85 pairs of 16-character texts
// in one walk; a larger one would save the second walk of bigger records
// but not fit a small thread's stack. Nothing is shared between calls, so
// two threads may encode at once.
uint8_t *encode_payload(const PayloadShape &shape, uint8_t **buf_out, uint32_t *len_out);

// Hands an encoded payload over: take(context, payload, len), whose result
// the encoder returns. The payload's bytes live until take returns.
struct PayloadTaker {
    int32_t (*take)(const void *context, const uint8_t *payload, uint32_t len);
    const void *context;
};

// Encodes the record as encode_payload does, for a payload that is sent and
// forgotten: it hands the payload to `taker` straight from the stack buffer
// when it fits there, allocating nothing, else from the one block
// encode_payload would make, freed once taker returns. Stack: the encoder's
// frame as above, plus what taker uses beneath it (in this library a send
// and the wait for its reply take under 1 KiB; the transport's calls add
// their own).
int32_t encode_and_take(const PayloadShape &shape, PayloadTaker taker);

// The same with a callable taking (const uint8_t *payload, uint32_t len)
// and returning int32_t, called as const.
template <typename Take>
int32_t encode_and_take(const PayloadShape &shape, const Take &take)
{
    const PayloadTaker taker{
        [](const void *context, const uint8_t *payload, uint32_t len) -> int32_t {
            return (*static_cast<const Take *>(context))(payload, len);
        },
        &take};
    return encode_and_take(shape, taker);
}

} // namespace callhome
