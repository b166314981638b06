#include "payload.h"

#include <string.h>

#include "transport.h"
#include "wire.h"

namespace callhome {

namespace {

static_assert(kEncodeStackBytes >= 255 + 4 + 4,
              "the longest name field, the holder count and a list count fit the buffer");

inline const callhome_nv_pair *pair_of(const GList *l)
{
    return static_cast<const callhome_nv_pair *>(l->data);
}

// Where the stack buffer ran out: the list (a holder's, or the details),
// and in it the first pair that did not fit whole (none: the list's count
// did not fit).
struct Spot {
    const GList *holder = nullptr; // the holder element; unused for the details
    bool details = false;          // the details list
    const GList *pair = nullptr;
    size_t count_at = 0;     // offset of that list's count in the buffer (with `pair`)
    uint32_t pairs_done = 0; // pairs of that list in the buffer
};

// Visits every text from the spot to the end of the payload, in payload
// order, with the list boundaries: the rest of the spot's list (whose count
// is already in the buffer, unless the spot is at the count), then every
// later list whole.
template <typename Visitor>
[[gnu::always_inline]] inline void visit_from(const PayloadShape &s, const Spot &spot, Visitor &v)
{
    const GList *holder = spot.holder;
    bool details = spot.details;
    bool first = true;
    for (;;) {
        const GList *list =
            details ? s.details : static_cast<const fru_info *>(holder->data)->nv_list;
        if (first && spot.pair != nullptr) {
            uint32_t pairs = spot.pairs_done;
            for (const GList *l = spot.pair; l != nullptr; l = v.next(l), ++pairs) {
                v.text(pair_of(l)->name);
                v.text(pair_of(l)->value);
            }
            v.count_in_buffer(spot.count_at, pairs);
        } else {
            if (!first && !details) {
                v.holder();
            }
            v.list_start();
            uint32_t pairs = 0;
            for (const GList *l = list; l != nullptr; l = v.next(l), ++pairs) {
                v.text(pair_of(l)->name);
                v.text(pair_of(l)->value);
            }
            v.list_end(pairs);
        }
        first = false;
        if (details) {
            return;
        }
        holder = holder->next;
        details = holder == nullptr;
    }
}

// The list elements the walk past a full buffer went through, in order (a
// list's end included), so that the second walk takes them from here
// instead of following the chain of elements again: independent loads, not
// one after the other.
struct LaterNodes {
    const GList *node[kEncodeLaterNodes];
    size_t count = 0;
};

// The walk past a full buffer: sizes the rest, notes the elements it goes
// through, and puts the count of the list that was cut into the buffer.
struct Measure {
    uint8_t *buffer;
    LaterNodes &later;
    size_t total;
    uint32_t holders;

    const GList *next(const GList *l)
    {
        const GList *n = l->next;
        if (later.count < kEncodeLaterNodes) {
            later.node[later.count++] = n;
        }
        return n;
    }
    void text(const char *t) { total += strlen(t) + 1; }
    void list_start() { total += 4; }
    static void list_end(uint32_t /*pairs*/) {}
    void count_in_buffer(size_t at, uint32_t pairs) const { store_u32_be(buffer + at, pairs); }
    void holder() { ++holders; }
};

// The second walk: writes the rest straight into the payload.
struct Write {
    ByteWriter out;
    const LaterNodes &later;
    size_t taken = 0;
    uint8_t *count_slot = nullptr;

    const GList *next(const GList *l)
    {
        return taken < later.count ? later.node[taken++] : l->next;
    }
    void text(const char *t) { out.put_known(t, strlen(t) + 1); }
    void list_start()
    {
        count_slot = out.position();
        out.skip(4);
    }
    void list_end(uint32_t pairs) const { store_u32_be(count_slot, pairs); }
    static void count_in_buffer(size_t /*at*/, uint32_t /*pairs*/) {}
    static void holder() {}
};

// A payload whole in the stack buffer, handed to the taker from there.
[[gnu::always_inline]] inline int32_t hand_over(const PayloadShape &s, uint8_t *stack, size_t used,
                                                uint32_t holders, const PayloadTaker &taker)
{
    if (s.holder_count) {
        store_u32_be(stack + s.name_field, holders);
    }
    return taker.take(taker.context, stack, static_cast<uint32_t>(used));
}

// The encoder. With a taker, a payload that fits the stack buffer goes to
// it from there and nothing is allocated (the result is then nullptr, and
// the taker's in *taken); otherwise the payload is built in its block.
// Inlined into both entry points, each with the buffer in its own frame.
template <bool kMayTake>
[[gnu::always_inline]] inline uint8_t *encode(const PayloadShape &s, uint8_t **buf_out,
                                              uint32_t *len_out, const PayloadTaker *taker,
                                              int32_t *taken)
{
    uint8_t stack[kEncodeStackBytes];
    ByteWriter head(stack);
    // An alert's 64-byte field is cleared with a few wide stores where the
    // width is a constant; memset does the 255-byte one better.
    if (s.name_field == 64) {
        head.put_text_field(s.name, 64);
    } else {
        head.put_text_field(s.name, s.name_field);
    }
    if (s.holder_count) {
        head.skip(4);
    }
    auto used = static_cast<size_t>(head.position() - stack);
    uint32_t holders = 0;

    // The walk that copies into the buffer; it stops where the buffer is
    // full, or at the end of the payload.
    Spot spot;
    bool full = false;
    const GList *holder = s.holders;
    bool details = holder == nullptr;
    while (!full) {
        const GList *list =
            details ? s.details : static_cast<const fru_info *>(holder->data)->nv_list;
        holders += details ? 0 : 1;
        spot = Spot{holder, details, nullptr, 0, 0};
        if (used + 4 > kEncodeStackBytes) {
            full = true;
            break;
        }
        const size_t count_at = used;
        used += 4;
        uint32_t pairs = 0;
        for (const GList *l = list; l != nullptr; l = l->next, ++pairs) {
            const callhome_nv_pair *pair = pair_of(l);
            const size_t n = strlen(pair->name) + 1;
            const size_t m = strlen(pair->value) + 1;
            if (used + n + m > kEncodeStackBytes) {
                spot = Spot{holder, details, l, count_at, pairs};
                full = true;
                break;
            }
            ByteWriter out(stack + used);
            out.put_known(pair->name, n);
            out.put_known(pair->value, m);
            used += n + m;
        }
        if (full) {
            break;
        }
        store_u32_be(stack + count_at, pairs);
        if (details) {
            break;
        }
        holder = holder->next;
        details = holder == nullptr;
    }

    if constexpr (kMayTake) {
        if (!full) {
            *taken = hand_over(s, stack, used, holders, *taker);
            return nullptr;
        }
    }

    size_t total = used;
    LaterNodes later;
    if (full) {
        Measure measure{stack, later, total, holders};
        visit_from(s, spot, measure);
        total = measure.total;
        holders = measure.holders;
    }
    if (s.holder_count) {
        store_u32_be(stack + s.name_field, holders);
    }

    auto *buf = static_cast<uint8_t *>(g_malloc(total));
    memcpy(buf, stack, used);
    uint8_t *end = buf + used;
    if (full) {
        Write write{ByteWriter(end), later};
        visit_from(s, spot, write);
        end = write.out.position();
    }
    *buf_out = buf;
    *len_out = static_cast<uint32_t>(total);
    return end;
}

} // namespace

uint8_t *encode_payload(const PayloadShape &s, uint8_t **buf_out, uint32_t *len_out)
{
    return encode<false>(s, buf_out, len_out, nullptr, nullptr);
}

int32_t encode_and_take(const PayloadShape &s, PayloadTaker taker)
{
    uint8_t *buf = nullptr;
    uint32_t len = 0;
    int32_t taken = 0;
    if (encode<true>(s, &buf, &len, &taker, &taken) == nullptr) {
        return taken; // handed over from the stack buffer
    }
    const GOwned<uint8_t> block(buf);
    return taker.take(taker.context, buf, len);
}

} // namespace callhome
