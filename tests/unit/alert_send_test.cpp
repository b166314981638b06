// The alert operations against the recording transport: what is sent, where,
// on which session, and what the caller's reply buffer holds afterwards.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ostream>
#include <string>

#include "alert_test_support.h"
#include "bytes.h"
#include "callhome.h"
#include "guarded_reply.h"
#include "transport_fixture.h"

using namespace callhome_test;

namespace {

const Bytes kFailed = hex("FF FF FF FF");

class AlertSendTest : public TransportTest {
protected:
    static void expect_dest(const vesk_test_call &c, uint32_t node, uint32_t ap)
    {
        ASSERT_TRUE(c.dest_given);
        EXPECT_EQ(c.dest.node, node);
        EXPECT_EQ(c.dest.ap, ap);
    }

    // Number of drops that released the record `id`.
    static size_t drops_of(uint64_t id)
    {
        size_t n = 0;
        for (size_t i = 0; i < vesk_test_count(VESK_TEST_DROP); ++i) {
            n += nth(VESK_TEST_DROP, i).record == id;
        }
        return n;
    }
};

// ---- call_home_alert ---------------------------------------------------

TEST_F(AlertSendTest, WithoutReplySendsOnceToTheNoReplyDestination)
{
    call_home_alert(5, "LINK_DOWN", "ifmgr", "eth0 down", nullptr);

    EXPECT_EQ(sequence(), "send");
    const vesk_test_call &c = send();
    EXPECT_EQ(c.handle, 5);
    expect_dest(c, 0xFE000001u, 0x42u);
    EXPECT_EQ(c.opcode, 0x867u);
    EXPECT_EQ(c.sent_record, 0u);
    EXPECT_FALSE(c.answers_given);
    EXPECT_EQ(c.flags, 0u);
    const Bytes expected = concat({
        name_field("LINK_DOWN"), // 0-63   alert name
        hex("00 00 00 00"),      // 64-67  no FRU lists
        hex("00 00 00 02"),      // 68-71  two details
        cstr("mesg_desc"),
        cstr("eth0 down"),
        cstr("process_name"),
        cstr("ifmgr"),
    });
    EXPECT_EQ(expected.size(), 97u + 9 + 5);
    EXPECT_TRUE(SameBytes(expected, sent_payload()));
}

TEST_F(AlertSendTest, WithReplyCopiesTheServiceStatusAndText)
{
    script_reply(hex("80 01 02 03") + cstr("queued"));
    GuardedReply r;
    call_home_alert(5, "LINK_DOWN", "ifmgr", "eth0 down", &r.reply);

    EXPECT_EQ(sequence(), "send token recv drop drop");
    const vesk_test_call &c = send();
    EXPECT_EQ(c.handle, 5);
    expect_dest(c, 0xFE000000u, 0u);
    EXPECT_EQ(c.opcode, 0x867u);
    EXPECT_NE(c.sent_record, 0u);
    EXPECT_EQ(nth(VESK_TEST_RECV).options[2], 180u);

    // The reply is released once, through the caller's handle.
    const vesk_test_call &reply_drop = nth(VESK_TEST_DROP, 1);
    EXPECT_EQ(reply_drop.record, nth(VESK_TEST_RECV).recv_record);
    EXPECT_EQ(reply_drop.handle, 5);
    EXPECT_EQ(drops_of(reply_drop.record), 1u);

    EXPECT_TRUE(SameBytes(hex("80 01 02 03"), r.status()));
    EXPECT_STREQ(r.reply.text, "queued");
    EXPECT_TRUE(r.guard_intact());
}

// What each text of a status reply leaves in the buffer, for every operation
// that waits for one: status_reply_copy_test.cpp.

// A reply too short to hold a status fails the exchange: FF FF FF FF and an
// empty text, the reply released once. (Each transport step failing in turn
// is swept in tests/faults/fault_sweep_test.cpp.)
struct ExchangeFailureCase {
    const char *name;
    int32_t handle;
    void (*script)();
    const char *expected_sequence;
    bool reply_received; // a reply record was filled and must be released once
};

// Rows print as their name, not as raw bytes (padding included).
void PrintTo(const ExchangeFailureCase &c, std::ostream *os) { *os << c.name; }

const ExchangeFailureCase kExchangeFailures[] = {
    {"ReplyWithoutPayload", 5, [] { vesk_test_script_recv_reply(0, nullptr, 0); },
     "send token recv drop drop", true},
    {"ThreeByteReply", 5, [] { vesk_test_script_recv_reply(0, "\0\0\0", 3); },
     "send token recv drop drop", true},
};

class ExchangeFailureTest : public AlertSendTest,
                            public ::testing::WithParamInterface<ExchangeFailureCase> {};

TEST_P(ExchangeFailureTest, BufferHoldsMinusOneAndAnEmptyText)
{
    const ExchangeFailureCase &c = GetParam();
    c.script();
    GuardedReply r;
    call_home_alert(c.handle, "A", "p", "d", &r.reply);

    EXPECT_EQ(sequence(), c.expected_sequence);
    EXPECT_TRUE(SameBytes(kFailed, r.status()));
    EXPECT_EQ(r.reply.text[0], '\0');
    EXPECT_TRUE(r.guard_intact());
    if (c.reply_received) {
        EXPECT_EQ(drops_of(nth(VESK_TEST_RECV).recv_record), 1u);
    }
    for (size_t i = 0; i < vesk_test_count(VESK_TEST_DROP); ++i) {
        EXPECT_EQ(nth(VESK_TEST_DROP, i).handle, c.handle);
    }
}

INSTANTIATE_TEST_SUITE_P(Steps, ExchangeFailureTest, ::testing::ValuesIn(kExchangeFailures),
                         CaseName());

TEST_F(AlertSendTest, BuildVeskGivesWhatCallHomeAlertSends)
{
    uint8_t *buf = nullptr;
    uint32_t len = 0;
    call_home_alert_build_vesk("FAN_FAIL", "envmon", "fan 2 stopped", &buf, &len);
    const Bytes built(buf, buf + len);
    g_free(buf);
    EXPECT_EQ(built.size(), 97u + 13 + 6);

    call_home_alert(5, "FAN_FAIL", "envmon", "fan 2 stopped", nullptr);
    script_reply(hex("00 00 00 00"));
    callhome_reply reply;
    call_home_alert(5, "FAN_FAIL", "envmon", "fan 2 stopped", &reply);
    EXPECT_TRUE(SameBytes(built, sent_payload(0)));
    EXPECT_TRUE(SameBytes(built, sent_payload(1)));
}

// ---- The short forms against the record they stand for ------------------

// call_home_alert, call_home_alert_build_vesk and callhome_syslog_alert
// write their payload from their arguments; it must be the record that the
// interface would build from the same texts, encoded.
struct ShortFormCase {
    const char *name;
    std::string alert_name;
    const char *process_name; // also the syslog facility
    const char *mesg_desc;
    int32_t level;
};

void PrintTo(const ShortFormCase &c, std::ostream *os) { *os << c.name; }

const std::string kLong(5000, 'L');
// With the texts "A" and "p", call_home_alert's payload (97 bytes and the
// two texts) is 512 bytes with a description of 414 characters: the most
// that is written on the stack, where one more goes to the heap.
const std::string kDescOf414(414, 'D');
const std::string kDescOf415(415, 'D');

const ShortFormCase kShortFormCases[] = {
    {"Typical", "FAN_FAILURE", "envmon", "fan 2 stopped", 3},
    {"EmptyTexts", "", "", "", 0},
    {"NullProcessName", "A", nullptr, "d", 7},
    {"NullDescription", "A", "p", nullptr, 8},
    {"BothNull", "A", nullptr, nullptr, -1},
    {"NameOf63", std::string(63, 'n'), "p", "d", INT32_MIN},
    {"NameOf64IsCut", std::string(64, 'n'), "p", "d", INT32_MAX},
    {"NameOf200IsCut", std::string(200, 'n'), "p", "d", 1},
    {"LongTexts", "A", kLong.c_str(), kLong.c_str(), 2},
    {"TextsOf16And17", "ABCDEFGHIJKLMNOP", "0123456789abcdef", "0123456789abcdefg", 5},
    {"ShortTexts", "A", "ab", "abc", 4},
    {"PayloadOf512", "A", "p", kDescOf414.c_str(), 6},
    {"PayloadOf513", "A", "p", kDescOf415.c_str(), 6},
    // callhome_syslog_alert's payload is 114 bytes and its three texts (the
    // level text of 6 is "1").
    {"SyslogPayloadOf512", "A", "p", kDescOf415.c_str() + 19, 6},
    {"SyslogPayloadOf513", "A", "p", kDescOf415.c_str() + 18, 6},
};

class ShortFormTest : public AlertSendTest, public ::testing::WithParamInterface<ShortFormCase> {};

TEST_P(ShortFormTest, AlertPayloadIsTheRecordEncoded)
{
    const ShortFormCase &c = GetParam();
    Record r(c.alert_name.c_str());
    callhome_add_info(r.get(), "process_name", c.process_name);
    callhome_add_info(r.get(), "mesg_desc", c.mesg_desc);
    const Bytes expected = encode(r.get());

    uint8_t *buf = nullptr;
    uint32_t len = 0;
    call_home_alert_build_vesk(c.alert_name.c_str(), c.process_name, c.mesg_desc, &buf, &len);
    EXPECT_TRUE(SameBytes(expected, Bytes(buf, buf + len)));
    g_free(buf);

    call_home_alert(5, c.alert_name.c_str(), c.process_name, c.mesg_desc, nullptr);
    EXPECT_TRUE(SameBytes(expected, sent_payload()));
}

TEST_P(ShortFormTest, SyslogPayloadIsTheRecordEncoded)
{
    const ShortFormCase &c = GetParam();
    char level[16];
    std::snprintf(level, sizeof level, "%d",
                  static_cast<int>(static_cast<int32_t>(7u - static_cast<uint32_t>(c.level))));
    Record r("SYSLOG_ALERT");
    callhome_add_info(r.get(), "syslog_level", level);
    callhome_add_info(r.get(), "syslog_facility", c.process_name);
    callhome_add_info(r.get(), "mesg_desc", c.mesg_desc);

    EXPECT_EQ(callhome_syslog_alert(6, c.process_name, c.level, c.mesg_desc), 0);
    EXPECT_TRUE(SameBytes(encode(r.get()), sent_payload()));
}

INSTANTIATE_TEST_SUITE_P(Arguments, ShortFormTest, ::testing::ValuesIn(kShortFormCases),
                         CaseName());

// ---- callhome_alert_info_send -----------------------------------------

TEST_F(AlertSendTest, RecordIsUnchangedBySending)
{
    Record r("PSU");
    callhome_add_info(r.get(), "d", "1");
    fru_info *fru = fru_info_initialize();
    fru_add_info(fru, "slot", "2");
    callhome_add_fru_info(r.get(), fru);
    const Bytes before = encode(r.get());
    GList *const details = r->info_list;
    GList *const holders = r->fru_list;

    callhome_alert_info_send(4, r.get(), nullptr);
    script_reply(hex("00 00 00 00"));
    callhome_reply reply;
    callhome_alert_info_send(4, r.get(), &reply);

    EXPECT_TRUE(SameBytes(before, sent_payload(0)));
    EXPECT_TRUE(SameBytes(before, sent_payload(1)));
    EXPECT_TRUE(SameBytes(before, encode(r.get())));
    EXPECT_EQ(r->info_list, details);
    EXPECT_EQ(r->fru_list, holders);
    EXPECT_EQ(fru->nv_list->next, nullptr);
}

// ---- Which operations open the library's session -----------------------

struct SessionCase {
    const char *name;
    void (*run)(const callhome_info *info, const vesk_msg *request);
    const char *expected_sequence;
    int32_t send_handle; // the handle the message went out on
};

// Rows print as their name, not as raw bytes (padding included).
void PrintTo(const SessionCase &c, std::ostream *os) { *os << c.name; }

constexpr int32_t kLibraryHandle = 33;

const SessionCase kSessionCases[] = {
    {"AlertInfoSendWithoutReply",
     [](const callhome_info *info, const vesk_msg *) {
         callhome_alert_info_send(-1, info, nullptr);
     },
     "bind send", kLibraryHandle},
    {"AlertInfoSendWithReply",
     [](const callhome_info *info, const vesk_msg *) {
         callhome_reply reply;
         callhome_alert_info_send(-1, info, &reply);
     },
     "bind send token recv drop drop", kLibraryHandle},
    {"CallHomeAlertWithoutReply",
     [](const callhome_info *, const vesk_msg *) { call_home_alert(-1, "A", "p", "d", nullptr); },
     "bind send", kLibraryHandle},
    {"CallHomeAlertWithReply",
     [](const callhome_info *, const vesk_msg *) {
         callhome_reply reply;
         call_home_alert(-1, "A", "p", "d", &reply);
     },
     "bind send token recv drop drop", kLibraryHandle},
    {"SyslogHandsMinusOneThrough",
     [](const callhome_info *, const vesk_msg *) {
         EXPECT_EQ(callhome_syslog_alert(-1, "kern", 3, "d"), 0);
     },
     "send", -1},
    {"RequestReplyHandsMinusOneThrough",
     [](const callhome_info *info, const vesk_msg *request) {
         EXPECT_EQ(callhome_alert_request_reply(-1, request, info), 0);
     },
     "send", -1},
};

class SessionTest : public AlertSendTest, public ::testing::WithParamInterface<SessionCase> {};

TEST_P(SessionTest, HandleMinusOne)
{
    vesk_test_script_bind(kLibraryHandle);
    script_reply(hex("00 00 00 00"));
    Record info("A");
    vesk_msg request;
    vesk_test_make_received(&request, 0x867u, "req", 3);
    const size_t calls_before = vesk_test_call_count();

    GetParam().run(info.get(), &request);

    EXPECT_EQ(calls_before, 0u);
    EXPECT_EQ(sequence(), GetParam().expected_sequence);
    EXPECT_EQ(send().handle, GetParam().send_handle);
    if (vesk_test_count(VESK_TEST_RECV) != 0) {
        // Sent record on the library's session; the reply through -1, as given.
        EXPECT_EQ(nth(VESK_TEST_DROP, 0).handle, kLibraryHandle);
        EXPECT_EQ(nth(VESK_TEST_DROP, 1).handle, -1);
        EXPECT_EQ(nth(VESK_TEST_DROP, 1).record, nth(VESK_TEST_RECV).recv_record);
    }
    vesk_drop(9, &request);
}

INSTANTIATE_TEST_SUITE_P(Operations, SessionTest, ::testing::ValuesIn(kSessionCases), CaseName());

// ---- callhome_syslog_alert ----------------------------------------------

struct LevelCase {
    const char *name;
    int32_t level;
    const char *text;
};

// Rows print as their name, not as raw bytes (padding included).
void PrintTo(const LevelCase &c, std::ostream *os) { *os << c.name; }

const LevelCase kLevelCases[] = {
    {"Emergency", 0, "7"},
    {"Error", 3, "4"},
    {"Debug", 7, "0"},
    {"AboveRange", 8, "-1"},
    {"MinusOne", -1, "8"},
    {"Int32MinWraps", INT32_MIN, "-2147483641"},
    // The extremes of the text: INT32_MIN and INT32_MAX.
    {"TextOfInt32Min", INT32_MIN + 7, "-2147483648"},
    {"TextOfInt32Max", -2147483640, "2147483647"},
};

class SyslogLevelTest : public AlertSendTest, public ::testing::WithParamInterface<LevelCase> {};

TEST_P(SyslogLevelTest, PayloadCarriesTheInvertedLevel)
{
    vesk_test_script_send(0x1234);
    EXPECT_EQ(callhome_syslog_alert(6, "kern", GetParam().level, "disk full"), 0x1234);

    EXPECT_EQ(sequence(), "send");
    const vesk_test_call &c = send();
    EXPECT_EQ(c.handle, 6);
    expect_dest(c, 0xFE000000u, 0u);
    EXPECT_EQ(c.opcode, 0x87Eu);
    EXPECT_EQ(c.sent_record, 0u);
    EXPECT_FALSE(c.answers_given);
    EXPECT_EQ(c.flags, 0u);
    const std::string level = GetParam().text;
    const Bytes expected = concat({
        name_field("SYSLOG_ALERT"),            // 0-63   "SYSLOG_ALERT", terminator at 12
        hex("00 00 00 00"),                    // 64-67  no FRU lists
        hex("00 00 00 03"),                    // 68-71  three details, last added first
        cstr("mesg_desc"), cstr("disk full"),  // 72-    description
        cstr("syslog_facility"), cstr("kern"), //        facility
        cstr("syslog_level"), cstr(level),     //        7 - level
    });
    EXPECT_EQ(expected.size(), 114u + 9 + 4 + level.size());
    EXPECT_TRUE(SameBytes(expected, sent_payload()));
}

INSTANTIATE_TEST_SUITE_P(Levels, SyslogLevelTest, ::testing::ValuesIn(kLevelCases), CaseName());

// ---- callhome_alert_request_reply --------------------------------------

TEST_F(AlertSendTest, RequestReplyAnswersTheRequestWithTheRecord)
{
    Record r("ANSWER");
    callhome_add_info(r.get(), "state", "ok");
    fru_info *fru = fru_info_initialize();
    fru_add_info(fru, "slot", "4");
    callhome_add_fru_info(r.get(), fru);
    const Bytes before = encode(r.get());
    vesk_msg request;
    vesk_test_make_received(&request, 0x867u, "req", 3);

    vesk_test_script_send(98765);
    EXPECT_EQ(callhome_alert_request_reply(9, &request, r.get()), 98765);
    EXPECT_EQ(sequence(), "send");
    const vesk_test_call &c = send();
    EXPECT_EQ(c.handle, 9);
    expect_dest(c, 0xFE000000u, 0u);
    EXPECT_EQ(c.opcode, 0u);
    EXPECT_EQ(c.sent_record, 0u);
    ASSERT_TRUE(c.answers_given);
    EXPECT_EQ(c.answers_record, vesk_test_record_id(&request));
    EXPECT_EQ(c.flags, 0u);
    EXPECT_TRUE(SameBytes(before, sent_payload()));

    // The record is the caller's, unchanged, and can be sent again.
    EXPECT_TRUE(SameBytes(before, encode(r.get())));
    EXPECT_EQ(callhome_alert_request_reply(9, &request, r.get()), 0);
    EXPECT_TRUE(SameBytes(before, sent_payload(1)));
    vesk_drop(9, &request);
}

} // namespace
