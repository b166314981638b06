// The alert record and its FRU holders: what the encoder reads of a record,
// and the release of a holder.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <glib.h>

#include "callhome.h"
#include "protocol/callhome_protocol.h"
#include "core/payload.h"
#include "core/transport.h"
#include "core/wire.h"

namespace callhome {

using protocol::kAlertNameField;
using protocol::kAlertNameMax;

static_assert(sizeof(callhome_info::name) == kAlertNameField, "name field is part of the ABI");

// One detail of a short form's alert: a literal name (`name_size` counts its
// terminator) and the caller's value, which may be NULL.
struct ShortDetail {
    const char *name;
    size_t name_size;
    const char *value;
};

// The short forms' payloads: the alert layout of core/payload.h for a record
// named `alert_name`, without holders, whose details are `details` in payload
// order. callhome_add_info puts each detail at the front, so that order is
// the reverse of the order in which the short form's record adds them, and
// the bytes are those callhome_info_build_vesk gives for that record. A detail whose value is
// NULL is left out, as callhome_add_info leaves it out; the name is cut as
// callhome_info_initialize cuts it.
//
// Written straight from the texts rather than through a record and the
// general encoder: inline, the detail names' lengths are constants and only
// the values are measured, which makes the most common alert markedly
// cheaper than through the general encoder (docs/performance.md has the
// counts).

// Its size, and each value's with its terminator (0: left out).
template <size_t N>
struct ShortAlertSize {
    size_t value_size[N];
    size_t total = protocol::kAlertMinPayload;
    uint32_t pairs = 0;

    explicit ShortAlertSize(const ShortDetail (&details)[N])
    {
        for (size_t i = 0; i < N; ++i) {
            value_size[i] = details[i].value != nullptr ? strlen(details[i].value) + 1 : 0;
            if (details[i].value != nullptr) {
                total += details[i].name_size + value_size[i];
                ++pairs;
            }
        }
    }
};

// Writes its size.total bytes at `buf`.
template <size_t N>
inline void write_short_alert(uint8_t *buf, const char *alert_name, const ShortDetail (&details)[N],
                              const ShortAlertSize<N> &size)
{
    ByteWriter out(buf);
    out.put_text_field(alert_name, kAlertNameField);
    out.put_u32(0); // no holders
    out.put_u32(size.pairs);
    for (size_t i = 0; i < N; ++i) {
        if (details[i].value != nullptr) {
            out.put_known(details[i].name, details[i].name_size);
            out.put_known(details[i].value, size.value_size[i]);
        }
    }
}

// In one new g_malloc block of exactly its length, for the caller to free.
template <size_t N>
inline void encode_short_alert(const char *alert_name, const ShortDetail (&details)[N],
                               uint8_t **buf_out, uint32_t *len_out)
{
    const ShortAlertSize<N> size(details);
    auto *buf = static_cast<uint8_t *>(g_malloc(size.total));
    write_short_alert(buf, alert_name, details, size);
    *buf_out = buf;
    *len_out = static_cast<uint32_t>(size.total);
}

// Handed to send(payload, len), whose result it returns: on the stack when
// it fits in kPayloadStackBytes, else in one g_malloc block of its length,
// freed afterwards. A send keeps nothing of it, so a typical alert costs no
// allocation at all.
template <size_t N, typename Send>
inline auto send_short_alert(const char *alert_name, const ShortDetail (&details)[N], Send &&send)
{
    const ShortAlertSize<N> size(details);
    uint8_t stack[kPayloadStackBytes];
    const GOwned<uint8_t> heap(
        size.total <= sizeof stack ? nullptr : static_cast<uint8_t *>(g_malloc(size.total)));
    uint8_t *payload = heap.get() != nullptr ? heap.get() : stack;
    write_short_alert(payload, alert_name, details, size);
    return send(static_cast<const uint8_t *>(payload), static_cast<uint32_t>(size.total));
}

// What the record's payload is made of, for the encoder.
PayloadShape alert_payload_shape(const callhome_info *info);

// Releases the holder's details and the holder.
void fru_info_free(fru_info *fru);

} // namespace callhome
