// Name/value list sizing, encoding and release.
#include <gtest/gtest.h>

#include "bytes.h"
#include "core/nv_list.h"

using namespace callhome_test;
using callhome::callhome_nv_list_encode;
using callhome::callhome_nv_list_free;
using callhome::callhome_nv_list_size;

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

    // Encodes into a buffer with guard bytes on both sides and checks that
    // exactly size() bytes were written and the returned end is right.
    Bytes encode() const
    {
        const uint32_t size = callhome_nv_list_size(list_);
        Bytes buf(size + 16, 0xA5);
        uint8_t *end = callhome_nv_list_encode(list_, buf.data() + 8);
        EXPECT_EQ(end, buf.data() + 8 + size) << "end pointer";
        EXPECT_EQ(slice(buf, 0, 8), Bytes(8, 0xA5)) << "wrote before the start";
        EXPECT_EQ(slice(buf, 8 + size, 8), Bytes(8, 0xA5)) << "wrote past the size";
        return slice(buf, 8, size);
    }

private:
    GList *list_ = nullptr;
};

TEST(NvList, EmptyListIsAZeroCount)
{
    PairList list;
    EXPECT_EQ(callhome_nv_list_size(nullptr), 4u);
    EXPECT_TRUE(SameBytes(hex("00 00 00 00"), list.encode()));
    callhome_nv_list_free(nullptr);
}

TEST(NvList, TwoPairsInListOrder)
{
    PairList list;
    list.back("ab", "x").back("k", "");
    EXPECT_EQ(callhome_nv_list_size(list.get()), 12u);
    EXPECT_TRUE(SameBytes(hex("00 00 00 02"   // count of pairs, not bytes
                              "61 62 00 78 00" // ab, x
                              "6B 00 00"),     // k, empty value
                          list.encode()));
}

TEST(NvList, EmptyNameAndValueTakeTwoZeroBytes)
{
    PairList list;
    list.back("", "");
    EXPECT_EQ(callhome_nv_list_size(list.get()), 6u);
    EXPECT_TRUE(SameBytes(hex("00 00 00 01 00 00"), list.encode()));
}

TEST(NvList, PrependedPairsEncodeMostRecentFirstAndDuplicatesStay)
{
    PairList list;
    list.front("d", "1").front("d", "2").front("e", "3");
    EXPECT_TRUE(SameBytes(concat({be32(3), cstr("e"), cstr("3"), cstr("d"), cstr("2"), cstr("d"),
                                  cstr("1")}),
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

TEST(NvList, FreeingOneDetachedElementReleasesJustThatPair)
{
    GList *list = nullptr;
    list = g_list_append(list, callhome::nv_pair_new("a", "1"));
    list = g_list_append(list, callhome::nv_pair_new("b", "2"));
    GList *second = list->next;
    list->next = nullptr;
    second->prev = nullptr;
    callhome_nv_list_free(list);
    callhome_nv_list_free(second);
}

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
