// Name/value lists: their encoding (a record of a one-byte name field and
// the list, through the shared encoder) and release.
#include <gtest/gtest.h>

#include "bytes.h"
#include "core/nv_list.h"
#include "core/payload.h"

using namespace callhome_test;
using callhome::callhome_nv_list_free;

namespace {

// A list that frees itself; pairs go at the back unless put in front.
class PairList {
public:
    ~PairList() { callhome_nv_list_free(list_); }
    PairList &back(const char *name, const char *value)
    {
        list_ = g_list_append(list_, callhome::nv_pair_new(name, value));
        return *this;
    }
    PairList &front(const char *name, const char *value)
    {
        list_ = g_list_prepend(list_, callhome::nv_pair_new(name, value));
        return *this;
    }
    GList *get() const { return list_; }

    // The list's encoding: what follows a one-byte (empty) name field; the
    // returned end must be the end of the block.
    Bytes encode() const
    {
        const callhome::PayloadShape shape{"", 1, false, nullptr, list_};
        uint8_t *buf = nullptr;
        uint32_t len = 0;
        uint8_t *end = callhome::encode_payload(shape, &buf, &len);
        EXPECT_EQ(end, buf + len) << "end pointer";
        EXPECT_EQ(buf[0], 0) << "name field";
        Bytes out(buf + 1, buf + len);
        g_free(buf);
        return out;
    }

private:
    GList *list_ = nullptr;
};

TEST(NvList, EmptyListIsAZeroCount)
{
    PairList list;
    EXPECT_TRUE(SameBytes(hex("00 00 00 00"), list.encode()));
    callhome_nv_list_free(nullptr);
}

TEST(NvList, TwoPairsInListOrder)
{
    PairList list;
    list.back("ab", "x").back("k", "");
    EXPECT_TRUE(SameBytes(hex("00 00 00 02"    // count of pairs, not bytes
                              "61 62 00 78 00" // ab, x
                              "6B 00 00"),     // k, empty value
                          list.encode()));
}

TEST(NvList, EmptyNameAndValueTakeTwoZeroBytes)
{
    PairList list;
    list.back("", "");
    EXPECT_TRUE(SameBytes(hex("00 00 00 01 00 00"), list.encode()));
}

TEST(NvList, PrependedPairsEncodeMostRecentFirstAndDuplicatesStay)
{
    PairList list;
    list.front("d", "1").front("d", "2").front("e", "3");
    EXPECT_TRUE(SameBytes(
        concat({be32(3), cstr("e"), cstr("3"), cstr("d"), cstr("2"), cstr("d"), cstr("1")}),
        list.encode()));
}

TEST(NvList, CountAbove255UsesAllCountBytes)
{
    PairList list;
    for (int i = 0; i < 300; ++i) {
        list.back("n", "v");
    }
    Bytes enc = list.encode();
    EXPECT_EQ(slice(enc, 0, 4), hex("00 00 01 2C"));
    EXPECT_EQ(enc.size(), 4u + 300u * 4u);
}

// Freeing one detached element releasing just its pair is counted, block by
// block, in tests/alloc/alloc_test.cpp (NvListRelease).

TEST(NvList, PairCopiesItsTexts)
{
    char name[] = "nm";
    char value[] = "vl";
    callhome_nv_pair *pair = callhome::nv_pair_new(name, value);
    name[0] = 'X';
    value[0] = 'Y';
    EXPECT_STREQ(pair->name, "nm");
    EXPECT_STREQ(pair->value, "vl");
    callhome_nv_list_free(g_list_append(nullptr, pair));
}

} // namespace
