// Full socket queues of the local transport: many senders at once against
// one receiver, a receiver that never reads, a send told not to wait, and a
// subscriber whose queue stays full until it loses its subscription.
#include <chrono>

#include "local_fixture.h"

namespace vesk_local_test {
namespace {

using Exchange = LocalTransportTest;

// Many senders at once against one receiver: a full socket queue makes
// senders wait rather than lose messages, and each sender's messages arrive
// complete and in order.
TEST_F(Exchange, ConcurrentSendersLoseNothing)
{
    constexpr int kSenders = 8;
    constexpr uint32_t kEach = 500;
    const int32_t service = serve(kService);
    ASSERT_GE(service, 0);
    for (int sender = 0; sender < kSenders; ++sender) {
        spawn([sender] {
            const int32_t h = client();
            if (h < 0) {
                return 10;
            }
            for (uint32_t seq = 0; seq < kEach; ++seq) {
                const uint32_t body[2] = {static_cast<uint32_t>(sender), seq};
                if (vesk_send(h, &kService, 0x867, body, sizeof body, nullptr, nullptr, 0) != 0) {
                    return 11;
                }
            }
            return 0;
        });
    }
    std::vector<uint32_t> next(kSenders, 0);
    const Options opts(kPatient, 0);
    for (uint32_t n = 0; n < kSenders * kEach; ++n) {
        vesk_msg m{};
        ASSERT_EQ(vesk_recv(service, &m, opts.words), 0) << "after " << n << " messages";
        ASSERT_EQ(vesk_payload_size(&m), 8u);
        uint32_t body[2];
        std::memcpy(body, vesk_payload_get(&m), sizeof body);
        vesk_drop(service, &m);
        ASSERT_LT(body[0], static_cast<uint32_t>(kSenders));
        ASSERT_EQ(body[1], next[body[0]]) << "sender " << body[0];
        ++next[body[0]];
    }
    while (!children_.empty()) {
        EXPECT_EQ(join(children_.front()), 0);
    }
    EXPECT_EQ(vesk_local_dropped_datagrams(), 0u);
}

// A receiver that stops reading does not hang its senders for ever: once
// its queue is full, a send waits VESK_LOCAL_SEND_WAIT_MS and fails.
TEST_F(Exchange, SendToAReceiverThatNeverReadsGivesUp)
{
    const int32_t service = serve(kService);
    const int32_t c = client();
    ASSERT_GE(service, 0);
    const auto t0 = std::chrono::steady_clock::now();
    int sent = 0;
    while (sent < 1000 && vesk_send(c, &kService, 1, "x", 1, nullptr, nullptr, 0) == 0) {
        ++sent;
    }
    const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - t0);
    EXPECT_LT(sent, 1000);
    EXPECT_GE(waited.count(), VESK_LOCAL_SEND_WAIT_MS - 100);
    EXPECT_LT(waited.count(), VESK_LOCAL_SEND_WAIT_MS + 20000);

    // Everything that was accepted is delivered once the service reads.
    const Options now(0, 0);
    vesk_msg m{};
    int got = 0;
    while (vesk_recv(service, &m, now.words) == 0) {
        vesk_drop(service, &m);
        ++got;
    }
    EXPECT_EQ(got, sent);
}

// A send told not to wait fails at once on a full queue: the child that
// sends is killed by its alarm if such a send blocks (a socket send timeout
// of 0 waits for ever) or waits the default 5 s.
TEST_F(Exchange, SendWithAWaitOfZeroToAFullQueueFailsAtOnce)
{
    const int32_t service = serve(kService);
    ASSERT_GE(service, 0);
    const pid_t child = spawn([] {
        const int32_t c = client();
        if (c < 0 || vesk_local_set_send_wait(c, 0) != 0) {
            return 10;
        }
        alarm(3);
        int sent = 0;
        while (sent < 1000 && vesk_send(c, &kService, 1, "x", 1, nullptr, nullptr, 0) == 0) {
            ++sent;
        }
        if (sent == 0 || sent == 1000) {
            return 11; // the queue never filled
        }
        const vesk_local_failure *f = vesk_local_last_failure();
        if (f->cause != VESK_LOCAL_CAUSE_PEER_BUSY || f->limit != 0) {
            return 12;
        }
        // Still full: the next one fails at once as well.
        return vesk_send(c, &kService, 1, "x", 1, nullptr, nullptr, 0) == -1 ? 0 : 13;
    });
    EXPECT_EQ(join(child), 0) << "128 + 14: a send with a wait of 0 blocked";
    EXPECT_EQ(vesk_local_set_send_wait(service, VESK_LOCAL_SEND_WAIT_MS), 0) << "the largest";
    EXPECT_EQ(vesk_local_set_send_wait(service, VESK_LOCAL_SEND_WAIT_MS + 1), -1);
    EXPECT_EQ(vesk_local_set_send_wait(-1, 0), -1);
}

class SubscriberQueueFull : public LocalTransportTest {
protected:
    static constexpr uint32_t kOpcode = 0x4C403;

    void SetUp() override
    {
        LocalTransportTest::SetUp();
        service_ = serve(kService);
        subscriber_ = client();
        ASSERT_GE(service_, 0);
        ASSERT_GE(subscriber_, 0);
        ASSERT_EQ(vesk_local_set_send_wait(service_, 0), 0); // a full queue fails at once
        ASSERT_EQ(vesk_options_set(subscriber_, kOpcode, VESK_LOCAL_OPTION_SUBSCRIBE), 0);
        subscriber_name_ = socket_path(subscriber_).substr(dir_.size() + 1);
    }

    int32_t deliver() const
    {
        const vesk_addr subscribers{VESK_LOCAL_NODE_SUBSCRIBERS, 0};
        return vesk_send(service_, &subscribers, kOpcode, "\0\0\0\1", 4, nullptr, nullptr, 0);
    }

    // Delivers until the subscriber's queue is full: the last delivery
    // found it full, the first miss.
    void fill()
    {
        int reached = 0;
        while (reached < 1000 && deliver() == 1) {
            ++reached;
        }
        ASSERT_GT(reached, 0);
        ASSERT_LT(reached, 1000) << "the queue never filled";
        delivered_ += reached;
    }

    // What the last delivery did with the subscriber it missed: 0 kept, 1
    // removed; -1 when it missed nobody.
    int32_t missed() const
    {
        char name[VESK_LOCAL_NAME_SIZE] = {};
        const int32_t removed = vesk_local_unreached(service_, 0, name);
        if (removed != -1) {
            EXPECT_EQ(std::string(name), subscriber_name_);
            EXPECT_EQ(vesk_local_unreached(service_, 1, nullptr), -1) << "one subscriber only";
        }
        return removed;
    }

    bool marker_present() const
    {
        const auto f = files();
        return std::find(f.begin(), f.end(), "u0004c403-" + subscriber_name_) != f.end();
    }

    // Takes every message waiting for the subscriber.
    int drain() const
    {
        int n = 0;
        vesk_msg m{};
        const Options now(0, 0);
        while (vesk_recv(subscriber_, &m, now.words) == 0) {
            vesk_drop(subscriber_, &m);
            ++n;
        }
        return n;
    }

    int32_t service_ = -1;
    int32_t subscriber_ = -1;
    std::string subscriber_name_;
    int delivered_ = 0;
};

// The subscription goes on the third delivery in a row that finds the
// queue full, not on the first two.
TEST_F(SubscriberQueueFull, LosesItsSubscriptionOnTheThirdFullDelivery)
{
    fill();
    EXPECT_EQ(missed(), 0) << "first full delivery";
    EXPECT_TRUE(marker_present());
    EXPECT_EQ(deliver(), 0);
    EXPECT_EQ(missed(), 0) << "second full delivery";
    EXPECT_TRUE(marker_present());
    EXPECT_EQ(deliver(), 0);
    EXPECT_EQ(missed(), 1) << "third full delivery";
    EXPECT_FALSE(marker_present());

    EXPECT_EQ(drain(), delivered_) << "what got through stays delivered";
    EXPECT_EQ(deliver(), 0) << "no longer a subscriber";
    EXPECT_EQ(missed(), -1);
}

// Only full deliveries in a row count: one that gets through starts the
// count again.
TEST_F(SubscriberQueueFull, ADeliveryThatGetsThroughStartsTheCountAgain)
{
    fill();
    EXPECT_EQ(deliver(), 0);
    EXPECT_EQ(missed(), 0) << "second full delivery";
    EXPECT_EQ(drain(), delivered_);
    delivered_ = 0;
    fill(); // gets through, then finds the queue full once more
    EXPECT_EQ(missed(), 0) << "first full delivery since one got through";
    EXPECT_EQ(deliver(), 0);
    EXPECT_EQ(missed(), 0) << "second full delivery since one got through";
    EXPECT_TRUE(marker_present());
    EXPECT_EQ(deliver(), 0);
    EXPECT_EQ(missed(), 1);
    EXPECT_FALSE(marker_present());
    EXPECT_EQ(drain(), delivered_);
}

} // namespace
} // namespace vesk_local_test
