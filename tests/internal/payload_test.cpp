// The shared record encoder where its stack buffer runs out: wherever that
// happens (in a holder's list or the details, at a list's count or a pair,
// or on the last byte), and however many list elements follow, the payload
// is the same as the plain layout written out in full, in one block of
// exactly its length; and what the encoder hands a send (from its buffer,
// or from a block) is those same bytes.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "bytes.h"
#include "core/nv_list.h"
#include "core/payload.h"

using namespace callhome_test;
using callhome::kPayloadStackBytes;
using callhome::PayloadShape;

namespace {

// The layout written out the plain way: the name field, the holder count,
// each holder's list, the details.
Bytes plain_layout(const PayloadShape &s)
{
    const size_t n = strnlen(s.name, s.name_field - 1);
    Bytes out(s.name, s.name + n);
    out.resize(s.name_field, 0);
    auto list = [&out](const GList *l) {
        out = out + be32(g_list_length(const_cast<GList *>(l)));
        for (; l != nullptr; l = l->next) {
            const auto *pair = static_cast<const callhome_nv_pair *>(l->data);
            out = out + cstr(pair->name) + cstr(pair->value);
        }
    };
    if (s.holder_count) {
        out = out + be32(g_list_length(const_cast<GList *>(s.holders)));
    }
    for (const GList *h = s.holders; h != nullptr; h = h->next) {
        list(static_cast<const fru_info *>(h->data)->nv_list);
    }
    list(s.details);
    return out;
}

// Holders and details, released at the end of the case.
class Record {
public:
    Record() = default;
    Record(const Record &) = delete;
    Record &operator=(const Record &) = delete;
    ~Record()
    {
        for (GList *h = holders_; h != nullptr; h = h->next) {
            callhome::callhome_nv_list_free(static_cast<fru_info *>(h->data)->nv_list);
            g_free(h->data);
        }
        g_list_free(holders_);
        callhome::callhome_nv_list_free(details_);
    }

    // Appends a holder of `pairs` pairs of short texts.
    void holder(int pairs)
    {
        auto *fru = static_cast<fru_info *>(g_malloc0(sizeof(fru_info)));
        for (int i = 0; i < pairs; ++i) {
            fru->nv_list = g_list_append(fru->nv_list, callhome::nv_pair_new("serial", "FOX1"));
        }
        holders_ = g_list_append(holders_, fru);
    }
    void detail(const std::string &name, const std::string &value)
    {
        details_ = g_list_append(details_, callhome::nv_pair_new(name.c_str(), value.c_str()));
    }

    PayloadShape alert() const { return {"NAME", 64, true, holders_, details_}; }
    PayloadShape serv_info() const { return {"service", 255, false, nullptr, details_}; }

private:
    GList *holders_ = nullptr;
    GList *details_ = nullptr;
};

::testing::AssertionResult EncodesAsThePlainLayout(const PayloadShape &s)
{
    uint8_t *buf = nullptr;
    uint32_t len = 0;
    uint8_t *end = callhome::encode_payload(s, &buf, &len);
    const Bytes got(buf, buf + len);
    const bool end_ok = end == buf + len;
    g_free(buf);
    if (!end_ok) {
        return ::testing::AssertionFailure() << "the end returned is not the block's end";
    }
    const Bytes expected = plain_layout(s);
    if (auto same = SameBytes(expected, got); !same) {
        return same << " (the block)";
    }
    Bytes taken;
    const int32_t result = callhome::with_payload(s, [&](const uint8_t *p, uint32_t n) {
        taken.assign(p, p + n);
        return 7;
    });
    if (result != 7) {
        return ::testing::AssertionFailure() << "the send's result was not handed back";
    }
    return SameBytes(expected, taken) << " (handed to a send)";
}

// A record whose first detail's name is `filler` characters long, so that a
// sweep of fillers moves every later boundary across the buffer's end.
struct Layout {
    const char *name;
    int holders_before; // holders of 3 pairs before the details
    int later_holders;  // holders of 2 pairs after those (encoded before the details)
    int later_details;  // further details after the filler's
    bool serv_info;
};

void PrintTo(const Layout &l, std::ostream *os) { *os << l.name; }

class EncoderBuffer : public ::testing::TestWithParam<Layout> {};

TEST_P(EncoderBuffer, SameBytesWhereverTheBufferRunsOut)
{
    const Layout &p = GetParam();
    // From well before the buffer's end to past it, one byte at a time.
    for (size_t filler = kPayloadStackBytes - 400; filler <= kPayloadStackBytes + 40; ++filler) {
        Record r;
        for (int i = 0; i < p.holders_before; ++i) {
            r.holder(3);
        }
        r.detail(std::string(filler, 'f'), "v");
        for (int i = 0; i < p.later_details; ++i) {
            r.detail(std::string("n").append(std::to_string(i)), i % 2 == 0 ? "" : "value");
        }
        for (int i = 0; i < p.later_holders; ++i) {
            r.holder(2);
        }
        ASSERT_TRUE(EncodesAsThePlainLayout(p.serv_info ? r.serv_info() : r.alert()))
            << "filler " << filler;
    }
}

const Layout kLayouts[] = {
    {"ServInfoDetails", 0, 0, 40, true},
    {"AlertDetailsOnly", 0, 0, 40, false},
    {"AlertDetailsAfterHolders", 4, 0, 40, false},
    {"AlertMoreHolders", 1, 30, 3, false},
    {"AlertManyHolders", 0, 200, 0, false},
    {"ServInfoManyDetailsAfterTheCut", 0, 0, 190, true},
};

INSTANTIATE_TEST_SUITE_P(Layouts, EncoderBuffer, ::testing::ValuesIn(kLayouts),
                         [](const auto &c) { return std::string(c.param.name); });

// A holder's list cut by the buffer's end, with holders and details after.
TEST(EncoderBuffer, CutInsideAHoldersList)
{
    for (int pairs = 10; pairs <= 140; ++pairs) {
        Record r;
        r.holder(pairs);
        r.holder(pairs);
        r.detail("slot", "3");
        ASSERT_TRUE(EncodesAsThePlainLayout(r.alert())) << pairs << " pairs per holder";
    }
}

// The buffer runs out among many short holders' lists, some of them empty
// (at a list's count as well as inside a list), with an empty holder last
// and the long details after them.
TEST(EncoderBuffer, CutAmongShortAndEmptyHoldersLists)
{
    for (int holders = 1; holders <= 400; holders += 13) {
        for (const int pairs : {0, 1, 2, 5}) {
            Record r;
            r.detail(std::string(kPayloadStackBytes - 20, 'f'), "v");
            for (int i = 0; i < holders; ++i) {
                r.holder(i % 3 == 0 ? 0 : pairs);
            }
            r.holder(0);
            ASSERT_TRUE(EncodesAsThePlainLayout(r.alert()))
                << holders << " holders of up to " << pairs << " pairs";
        }
    }
}

// Holders past the buffer and no details: the details' empty count is the
// last four bytes of the block, which the heap hands out used (filled here
// with 0xa5 first), so a count left unwritten shows.
TEST(EncoderBuffer, EmptyDetailsAfterTheBufferEndTheBlock)
{
    for (int holders = 17; holders <= 40; ++holders) {
        Record r;
        for (int i = 0; i < holders; ++i) {
            r.holder(2);
        }
        const size_t len = plain_layout(r.alert()).size();
        ASSERT_GT(len, kPayloadStackBytes);
        void *used = g_malloc(len);
        memset(used, 0xa5, len);
        g_free(used);
        ASSERT_TRUE(EncodesAsThePlainLayout(r.alert())) << holders << " holders";
    }
}

TEST(EncoderBuffer, TextLongerThanTheBufferAndEmptyRecords)
{
    Record empty;
    EXPECT_TRUE(EncodesAsThePlainLayout(empty.alert()));
    EXPECT_TRUE(EncodesAsThePlainLayout(empty.serv_info()));

    Record big;
    big.detail("big", std::string(3 * kPayloadStackBytes, 'x'));
    big.detail("after", "it");
    EXPECT_TRUE(EncodesAsThePlainLayout(big.alert()));
    EXPECT_TRUE(EncodesAsThePlainLayout(big.serv_info()));
}

} // namespace
