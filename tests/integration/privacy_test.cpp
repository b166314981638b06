// A privacy notification that arrives while the process waits for a reply
// on the same session is kept by the transport and dispatched afterwards.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "callhome.h"
#include "harness.h"
#include "vesk.h"

namespace {

using namespace std::chrono_literals;
using itest::Json;
using itest::Sim;
using itest::TempDir;

std::vector<uint16_t> g_values;

void record_value(uint16_t v) { g_values.push_back(v); }

TEST(Privacy, NotificationDuringAWaitIsDeliveredAfterIt)
{
    TempDir dir;
    // A 9 s limit; the answer comes after 3 s, and the notification between.
    itest::use_transport_here(dir, 50);
    Sim sim(dir, 50, {"--mode", "ALERT=late", "--delay-ms", "3000"});
    vesk_bind_addr addr{};
    const int32_t h = vesk_bind(1, -1, &addr, "privacy test");
    ASSERT_NE(h, -1);
    ASSERT_NE(call_home_reg_cb_for_privacy(h, record_value), -1);

    std::atomic<int64_t> reached{-1};
    std::thread service([&] {
        sim.received(); // the alert: the library now waits for its answer
        sim.command("privacy 258");
        reached = sim.next("privacy_sent").num("reached");
    });
    callhome_reply reply{};
    call_home_alert(h, "A", "p", "d", &reply);
    service.join();
    EXPECT_EQ(reached.load(), 1);
    EXPECT_EQ(callhome_reply_status(&reply), 0u);
    EXPECT_STREQ(reply.text, "OK");
    // The answer went out after the notification (an "answered" event before
    // "privacy_sent" would have been skipped, and this would find none).
    sim.next("answered");
    EXPECT_TRUE(g_values.empty()) << "the library dispatches nothing by itself";

    uint32_t options[VESK_RECV_OPTION_WORDS] = {1, 0, 40, 0};
    vesk_msg msg{};
    ASSERT_NE(vesk_recv(h, &msg, options), -1);
    EXPECT_EQ(call_home_process_msg(&msg), 0);
    EXPECT_EQ(g_values, std::vector<uint16_t>{258});
    EXPECT_EQ(vesk_drop(h, &msg), 0);
}

TEST(Privacy, EverySubscribedSessionGetsTheNotification)
{
    TempDir dir;
    itest::use_transport_here(dir, 50);
    Sim sim(dir, 50);
    vesk_bind_addr addr{};
    const int32_t a = vesk_bind(1, -1, &addr, "first");
    const int32_t b = vesk_bind(1, -1, &addr, "second");
    const int32_t unsubscribed = vesk_bind(1, -1, &addr, "third");
    ASSERT_NE(call_home_reg_cb_for_privacy(a, record_value), -1);
    ASSERT_NE(call_home_reg_cb_for_privacy(b, record_value), -1);
    sim.command("privacy 7");
    EXPECT_EQ(sim.next("privacy_sent").num("reached"), 2);
    for (int32_t h : {a, b}) {
        uint32_t options[VESK_RECV_OPTION_WORDS] = {1, 0, 40, 0};
        vesk_msg msg{};
        ASSERT_NE(vesk_recv(h, &msg, options), -1);
        EXPECT_EQ(call_home_process_msg(&msg), 0);
        vesk_drop(h, &msg);
    }
    EXPECT_EQ(g_values, (std::vector<uint16_t>{7, 7}));
    uint32_t no_wait[VESK_RECV_OPTION_WORDS] = {1, 0, 0, 0};
    vesk_msg none{};
    EXPECT_EQ(vesk_recv(unsubscribed, &none, no_wait), -1);
}

} // namespace
