// The library's own exchanges (its session, tokens, time limit and releases)
// carried by the local transport, with the service in another process.
#include "core/session.h"
#include "exchange_results.h"
#include "local_fixture.h"

namespace vesk_local_test {
namespace {

using callhome_test::client_send_recv_result;
using callhome_test::send_recv_result;

// How the stand-in service treats the requests it receives.
enum class Behaviour {
    Answer,    // answers each at once
    Silent,    // answers none
    AnswerLate // answers all only once the last has arrived, in order
};

class LibraryExchange : public LocalTransportTest {
protected:
    // Serves `dest` in a child that receives `requests` messages and treats
    // them as `how` says; an answer's payload is "re:" + the request's.
    pid_t service(vesk_addr dest, int requests, Behaviour how)
    {
        Signal serving;
        const pid_t pid = spawn([=, &serving] {
            const int32_t s = serve(dest);
            if (s < 0) {
                return 10;
            }
            serving.notify();
            std::vector<vesk_msg> held;
            for (int i = 0; i < requests; ++i) {
                vesk_msg req{};
                const Options any(60000, 0);
                if (vesk_recv(s, &req, any.words) != 0) {
                    return 11;
                }
                held.push_back(req);
                if (how == Behaviour::AnswerLate && i + 1 < requests) {
                    continue;
                }
                for (vesk_msg &r : held) {
                    const std::string answer = "re:" + payload_text(r);
                    if (how != Behaviour::Silent &&
                        vesk_send(s, &dest, vesk_opc_get(&r), answer.data(),
                                  static_cast<uint32_t>(answer.size()), nullptr, &r, 0) != 0) {
                        return 12;
                    }
                    vesk_drop(s, &r);
                }
                held.clear();
            }
            return 0;
        });
        EXPECT_TRUE(serving.wait());
        return pid;
    }

    // The reply's text; the reply is released through the caller's handle -1.
    static std::string take(callhome::Reply &reply)
    {
        EXPECT_TRUE(reply.received());
        std::string text = payload_text(*reply.record());
        EXPECT_EQ(reply.release(), 0) << "released through the caller's handle -1";
        return text;
    }
};

TEST_F(LibraryExchange, SendRecvOnTheLibrarySessionGetsItsReply)
{
    const pid_t svc = service(kService, 2, Behaviour::Answer);
    callhome::Reply one(-1);
    (void)callhome::callhome_send_recv(-1, "one", 3, &one, 0x867);
    ASSERT_EQ(one.result(), 0);
    EXPECT_EQ(vesk_opc_get(one.record()), 0x867u);
    EXPECT_EQ(take(one), "re:one");
    callhome::Reply two(-1);
    (void)callhome::callhome_send_recv(-1, "two", 3, &two, 0x874);
    ASSERT_EQ(two.result(), 0);
    EXPECT_EQ(take(two), "re:two");
    EXPECT_EQ(join(svc), 0);
}

TEST_F(LibraryExchange, ClientSendRecvGetsItsReply)
{
    const pid_t svc = service(kClient, 1, Behaviour::Answer);
    callhome::Reply reply(-1);
    (void)callhome::callhome_client_send_recv("msg", 3, &reply, 0x4C402);
    ASSERT_EQ(reply.result(), 0);
    EXPECT_EQ(take(reply), "re:msg");
    EXPECT_EQ(join(svc), 0);
}

// The library's limit is 180 units: 180 ms with a 1 ms unit.
TEST_F(LibraryExchange, SilentServiceFailsAfterTheTimeLimit)
{
    ASSERT_EQ(setenv("VESK_LOCAL_TIME_UNIT_MS", "1", 1), 0);
    const pid_t svc = service(kService, 1, Behaviour::Silent);
    const pid_t client_svc = service(kClient, 1, Behaviour::Silent);
    EXPECT_EQ(send_recv_result(-1, "x", 1, 0x867), -1);
    EXPECT_EQ(client_send_recv_result(-1, nullptr, 0, 0x4C401), -5);
    EXPECT_EQ(join(svc), 0);
    EXPECT_EQ(join(client_svc), 0);
}

TEST_F(LibraryExchange, NoServiceIsAFailedSend)
{
    EXPECT_EQ(send_recv_result(-1, "x", 1, 0x867), -1);
    EXPECT_EQ(client_send_recv_result(-1, "x", 1, 0x4C402), -3);
}

// An answer that comes after its exchange gave up is not taken for the
// answer of the next exchange.
TEST_F(LibraryExchange, LateAnswerIsNotMistakenForTheNextOne)
{
    ASSERT_EQ(setenv("VESK_LOCAL_TIME_UNIT_MS", "2", 1), 0);
    const pid_t svc = service(kService, 2, Behaviour::AnswerLate);
    EXPECT_EQ(send_recv_result(-1, "first", 5, 0x867), -1);
    callhome::Reply second(-1);
    (void)callhome::callhome_send_recv(-1, "second", 6, &second, 0x867);
    ASSERT_EQ(second.result(), 0);
    EXPECT_EQ(take(second), "re:second");
    EXPECT_EQ(join(svc), 0);
}

} // namespace
} // namespace vesk_local_test
