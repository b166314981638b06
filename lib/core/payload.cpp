#include "payload.h"

#include <string.h>

#include "wire.h"

namespace callhome {

namespace {

using protocol::kListCountSize;

// Writes one list at `at` as far as it fits in `room` and returns the
// position after the whole list. Once a pair does not fit, nothing after it
// does either (positions only grow), so the bytes written are always a
// prefix of the payload; the count goes in whenever its own four bytes fit.
size_t write_list(uint8_t *out, size_t room, size_t at, const GList *list)
{
    const size_t count_at = at;
    at += kListCountSize;
    uint32_t pairs = 0;
    for (const GList *l = list; l != nullptr; l = l->next, ++pairs) {
        const auto *pair = static_cast<const callhome_nv_pair *>(l->data);
        const size_t n = strlen(pair->name) + 1;
        const size_t m = strlen(pair->value) + 1;
        if (at + n + m <= room) {
            ByteWriter w(out + at);
            w.put_known(pair->name, n);
            w.put_known(pair->value, m);
        }
        at += n + m;
    }
    if (count_at + kListCountSize <= room) {
        store_u32_be(out + count_at, pairs);
    }
    return at;
}

} // namespace

size_t write_payload(const PayloadShape &s, uint8_t *out, size_t room)
{
    // The alert's field is cleared with a few wide stores where its width
    // is a constant; the 255-byte field takes memset.
    if (s.name_field == protocol::kAlertNameField) {
        ByteWriter(out).put_text_field(s.name, protocol::kAlertNameField);
    } else {
        ByteWriter(out).put_text_field(s.name, s.name_field);
    }
    size_t at = s.name_field;
    if (s.holder_count) {
        const size_t count_at = at;
        at += kListCountSize;
        uint32_t holders = 0;
        for (const GList *h = s.holders; h != nullptr; h = h->next, ++holders) {
            at = write_list(out, room, at, static_cast<const fru_info *>(h->data)->nv_list);
        }
        if (count_at + kListCountSize <= room) {
            store_u32_be(out + count_at, holders);
        }
    }
    return write_list(out, room, at, s.details);
}

uint8_t *encode_payload(const PayloadShape &s, uint8_t **buf_out, uint32_t *len_out)
{
    // Written on the stack first: one walk both writes and measures a
    // payload that fits, and the block is allocated once, of its length.
    uint8_t stack[kPayloadStackBytes];
    const size_t len = write_payload(s, stack, sizeof stack);
    auto *buf = static_cast<uint8_t *>(g_malloc(len));
    if (len <= sizeof stack) {
        memcpy(buf, stack, len);
    } else {
        (void)write_payload(s, buf, len);
    }
    *buf_out = buf;
    *len_out = static_cast<uint32_t>(len);
    return buf + len;
}

} // namespace callhome
