// Alert records and FRU holders: filling, encoding, release.
#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <string>

#include "alert_test_support.h"
#include "bytes.h"
#include "callhome.h"
#include "transport_fixture.h"

using namespace callhome_test;

namespace {

TEST(AlertRecord, WorkedExampleByteForByte)
{
    Record r("ALRT");
    callhome_add_info(r.get(), "m", "1");
    // EXPECT_EQ takes its arguments by reference, so r->info_list is read only after the add has
    // run. The check therefore compares the returned pointer with the new head, not the one from
    // before the call.
    EXPECT_EQ(callhome_add_info(r.get(), "n", "22"), r->info_list);
    fru_info *f1 = fru_info_initialize();
    EXPECT_EQ(fru_add_info(f1, "p", "q"), f1->nv_list);
    callhome_add_fru_info(r.get(), f1);
    fru_info *f2 = fru_info_initialize();
    // This holder gets no pairs, so it adds only a zero pair count to the payload. Attaching it
    // last puts it ahead of f1.
    EXPECT_EQ(callhome_add_fru_info(r.get(), f2), r->fru_list);

    // Both levels are encoded from the list head, newest entry first, and texts carry a terminator
    // but no length. The sizes add up as 64 + 4 + 4 + 8 + 4 + 5 + 4 = 93 bytes.
    const Bytes expected = concat({
        cstr("ALRT"), zeros(59),        // 0-63   name, terminator, rest of the field
        hex("00 00 00 02"),             // 64-67  two holders
        hex("00 00 00 00"),             // 68-71  F2 (attached last): no pairs
        hex("00 00 00 01 70 00 71 00"), // 72-79  F1: one pair, "p" = "q"
        hex("00 00 00 02"),             // 80-83  two details
        hex("6E 00 32 32 00"),          // 84-88  "n" = "22" (added last)
        hex("6D 00 31 00"),             // 89-92  "m" = "1"
    });
    ASSERT_EQ(expected.size(), 93u);
    EXPECT_TRUE(SameBytes(expected, encode(r.get())));
}

TEST(AlertRecord, EmptyRecordIsTheSeventyTwoByteMinimum)
{
    Record r("X");
    // GLib represents an empty list as a null pointer, so a record without entries must have null
    // heads.
    EXPECT_EQ(r->info_list, nullptr);
    EXPECT_EQ(r->fru_list, nullptr);
    EXPECT_TRUE(SameBytes(concat({
                              name_field("X"),    // 0-63  name field
                              hex("00 00 00 00"), // 64-67 no holders
                              hex("00 00 00 00"), // 68-71 no details
                          }),
                          encode(r.get())));
}

// The record keeps the holder itself rather than a copy, so the pointer stays usable for adding
// pairs after it is attached. The record owns the holder from then on and releases it when freed.
TEST(AlertRecord, PairsAddedToAHolderAfterAttachingAreEncoded)
{
    Record r("A");
    fru_info *fru = fru_info_initialize();
    callhome_add_fru_info(r.get(), fru);
    const Bytes before = encode(r.get());
    // From offset 64 the three words are one holder, its zero pairs and zero details.
    EXPECT_TRUE(SameBytes(hex("00 00 00 01  00 00 00 00  00 00 00 00"), slice(before, 64, 12)));

    fru_add_info(fru, "slot", "1");
    fru_add_info(fru, "sn", "X9");
    EXPECT_TRUE(SameBytes(concat({
                              name_field("A"),
                              hex("00 00 00 01"), // one holder
                              hex("00 00 00 02"), // its two pairs, last added first
                              cstr("sn"), cstr("X9"), cstr("slot"), cstr("1"),
                              hex("00 00 00 00"), // no details
                          }),
                          encode(r.get())));
    // Encoding twice shows the same record.
    EXPECT_EQ(encode(r.get()), encode(r.get()));
}

// With no holders, the detail count sits at offset 68, after the 64-byte name and the 4-byte
// holder count. The details take 4 + 2 + 4 + 3 = 13 bytes, so the slice length of 100 reaches past
// the end of the payload.
TEST(AlertRecord, DuplicateNamesAndEmptyTextsAreAllKept)
{
    Record r("A");
    callhome_add_info(r.get(), "k", "");
    callhome_add_info(r.get(), "k", "v");
    callhome_add_info(r.get(), "", "");
    EXPECT_TRUE(SameBytes(concat({
                              hex("00 00 00 03"), // three details
                              hex("00 00"),       // "" = ""
                              hex("6B 00 76 00"), // "k" = "v"
                              hex("6B 00 00"),    // "k" = ""
                          }),
                          slice(encode(r.get()), 68, 100)));
}

// ---- Name field -------------------------------------------------------

struct NameCase {
    const char *name;
    size_t given;  // characters passed in
    // At most 63, because the last byte of the field is kept for the terminator.
    size_t stored; // characters kept
};

// Rows print as their name, not as raw bytes (padding included).
void PrintTo(const NameCase &c, std::ostream *os) { *os << c.name; }

// 63 and 64 sit on either side of the limit: the first fits whole, the second loses one character.
const NameCase kNameCases[] = {
    {"Empty", 0, 0},
    {"Longest", 63, 63},
    {"OneTooLong", 64, 63},
    {"FarTooLong", 300, 63},
};

class AlertNameTest : public ::testing::TestWithParam<NameCase> {};

TEST_P(AlertNameTest, NameIsKeptWithinTheSixtyFourByteField)
{
    std::string given;
    for (size_t i = 0; i < GetParam().given; ++i) {
        // Cycling through the alphabet makes neighbouring characters differ, so a cut at the wrong
        // place shows. For 64 characters the last one given is 'l' and the last one kept is 'k'.
        given += static_cast<char>('a' + i % 26);
    }
    const std::string kept = given.substr(0, GetParam().stored);

    Record r(given.c_str());
    // Building the string from the field stops at the first zero byte, so this also depends on the
    // terminator being stored.
    EXPECT_EQ(std::string(r->name), kept);
    // Nothing was written past the field: the lists behind it are still empty.
    EXPECT_EQ(r->info_list, nullptr);
    EXPECT_EQ(r->fru_list, nullptr);
    // The eight zero bytes are the holder count and the detail count.
    EXPECT_TRUE(SameBytes(name_field(kept) + hex("00 00 00 00  00 00 00 00"), encode(r.get())));
}

INSTANTIATE_TEST_SUITE_P(Lengths, AlertNameTest, ::testing::ValuesIn(kNameCases), CaseName());

TEST(AlertRecord, NameFieldFilledWithoutTerminatorIsCutInThePayload)
{
    Record r("");
    // This overwrites all 64 bytes, including the terminator, so the encoder cannot rely on
    // finding one. It must stop after 63 characters and write its own zero at offset 63; the other
    // eight zero bytes expected below are the two counts.
    std::memset(r->name, 'A', sizeof r->name); // a caller wrote the field directly
    EXPECT_TRUE(SameBytes(text(std::string(63, 'A')) + hex("00  00 00 00 00  00 00 00 00"),
                          encode(r.get())));
}

// ---- Missing arguments ------------------------------------------------

struct MissingArgCase {
    const char *name;
    bool on_holder; // fru_add_info instead of callhome_add_info
    bool no_target; // null record / holder
    const char *pair_name;
    const char *pair_value;
};

// Rows print as their name, not as raw bytes (padding included).
void PrintTo(const MissingArgCase &c, std::ostream *os) { *os << c.name; }

// Each row leaves out exactly one argument, so a failing case points to a single check.
const MissingArgCase kMissingArgCases[] = {
    {"NoRecord", false, true, "n", "v"},
    {"RecordNullName", false, false, nullptr, "v"},
    {"RecordNullValue", false, false, "n", nullptr},
    {"NoHolder", true, true, "n", "v"},
    {"HolderNullName", true, false, nullptr, "v"},
    {"HolderNullValue", true, false, "n", nullptr},
};

class MissingArgTest : public ::testing::TestWithParam<MissingArgCase> {};

// Both lists are filled first, so an unchanged head is a non-null pointer and differs from the
// null expected when the target itself is missing.
TEST_P(MissingArgTest, StoresNothingAndReturnsTheHeadUnchanged)
{
    const MissingArgCase &c = GetParam();
    Record r("A");
    callhome_add_info(r.get(), "d", "1");
    fru_info *fru = fru_info_initialize();
    fru_add_info(fru, "f", "2");
    callhome_add_fru_info(r.get(), fru);
    const Bytes before = encode(r.get());

    GList *head;
    GList *expected;
    if (c.on_holder) {
        // The head is saved before the call, since reading it afterwards would hide a change.
        // Without a holder there is no list, so null is expected.
        expected = c.no_target ? nullptr : fru->nv_list;
        head = fru_add_info(c.no_target ? nullptr : fru, c.pair_name, c.pair_value);
    } else {
        expected = c.no_target ? nullptr : r->info_list;
        head = callhome_add_info(c.no_target ? nullptr : r.get(), c.pair_name, c.pair_value);
    }
    EXPECT_EQ(head, expected);
    // The head alone would not reveal an entry appended at the tail or put in the other list;
    // comparing the whole encoding does.
    EXPECT_EQ(encode(r.get()), before);
}

INSTANTIATE_TEST_SUITE_P(Adds, MissingArgTest, ::testing::ValuesIn(kMissingArgCases), CaseName());

// ---- Release ----------------------------------------------------------

TEST(AlertRecord, FreeReleasesHoldersAndLeavesThePayloadValid)
{
    // A raw pointer is used here so that the test can free the record itself, before the payload
    // is read.
    callhome_info *info = callhome_info_initialize("A");
    callhome_add_info(info, "d", "1");
    for (int i = 0; i < 2; ++i) {
        fru_info *fru = fru_info_initialize();
        fru_add_info(fru, "f", "2");
        fru_add_info(fru, "g", "3");
        callhome_add_fru_info(info, fru);
    }
    uint8_t *buf = nullptr;
    uint32_t len = 0;
    // The encoder allocates the buffer and hands it to the caller, who releases it with g_free
    // separately from the record.
    callhome_info_build_vesk(info, &buf, &len);
    callhome_info_free(info); // the leak check sees holders and pairs released

    // Each holder takes 12 bytes: a count of two, then "g" = "3" ahead of "f" = "2". Both holders
    // are identical, so their order does not affect this check.
    const Bytes holder = hex("00 00 00 02  67 00 33 00  66 00 32 00");
    // The buffer is read after the record is gone, so it must hold its own copies of the texts.
    // Its length is 64 + 4 + 12 + 12 + 8 = 100 bytes.
    EXPECT_TRUE(SameBytes(concat({name_field("A"), hex("00 00 00 02"), holder, holder,
                                  hex("00 00 00 01  64 00 31 00")}),
                          Bytes(buf, buf + len)));
    g_free(buf);

    // Freeing a null record must be accepted and do nothing.
    callhome_info_free(nullptr);
}

} // namespace
