// Sessions, request/reply with tokens, kept messages, time limits,
// subscriptions and routing failures of the local transport. Full socket
// queues are full_queue_test.cpp's.
#include <chrono>

#include "local_fixture.h"

namespace vesk_local_test {
namespace {

using Exchange = LocalTransportTest;

// A request from a client in one process, answered by the service in
// another: the answer comes back to the requesting session bearing the
// request's token, and the receiver sees that same token on the request.
TEST_F(Exchange, RequestAndReplyBetweenProcessesBearTheToken)
{
    const int32_t service = serve(kService);
    ASSERT_GE(service, 0);
    Signal requested;
    const pid_t child = spawn([&] {
        const int32_t h = client();
        if (h < 0) {
            return 10;
        }
        vesk_msg sent{};
        const char request[] = "ping";
        if (vesk_send(h, &kService, 0x867, request, 4, &sent, nullptr, 0) == -1) {
            return 11;
        }
        const uint32_t token = vesk_rr_token_get(&sent);
        if (token == 0 || vesk_drop(h, &sent) != 0) {
            return 12;
        }
        // The token stays good after its sent record is released.
        vesk_msg reply{};
        const Options opts(kPatient, token);
        if (vesk_recv(h, &reply, opts.words) != 0) {
            return 13;
        }
        const bool ok = payload_text(reply) == "pong" && vesk_opc_get(&reply) == 0x1234 &&
                        vesk_local_token(&reply) == token && vesk_local_is_answer(&reply) == 1;
        vesk_drop(h, &reply);
        return ok ? 0 : 14;
    });
    ASSERT_GT(child, 0);

    vesk_msg request{};
    const Options any(kPatient, 0);
    ASSERT_EQ(vesk_recv(service, &request, any.words), 0);
    EXPECT_EQ(vesk_opc_get(&request), 0x867u);
    EXPECT_EQ(payload_text(request), "ping");
    EXPECT_NE(vesk_local_token(&request), 0u);
    EXPECT_EQ(vesk_local_is_answer(&request), 0);
    EXPECT_EQ(vesk_local_sender(&request) >> 32, static_cast<uint64_t>(child))
        << "session ids begin with the process id";
    const vesk_addr d = vesk_local_dest(&request);
    EXPECT_EQ(d.node, kService.node);
    EXPECT_EQ(d.ap, kService.ap);

    // `dest` of an answer is recorded, not used: the answer still finds the
    // requesting session.
    const vesk_addr elsewhere{0x01020304u, 9};
    vesk_msg answer_sent{};
    ASSERT_EQ(vesk_send(service, &elsewhere, 0x1234, "pong", 4, &answer_sent, &request, 0), 0);
    EXPECT_EQ(vesk_rr_token_get(&answer_sent), vesk_local_token(&request))
        << "an answer bears the token of the message it answers";
    EXPECT_EQ(vesk_drop(service, &answer_sent), 0);
    EXPECT_EQ(vesk_drop(service, &request), 0);
    EXPECT_EQ(join(child), 0);
}

// While a session waits for one answer, other messages arrive: they are
// kept, in arrival order, for later receives.
TEST_F(Exchange, MessagesArrivingWhileAwaitingATokenAreKeptForLater)
{
    const int32_t service = serve(kService);
    const int32_t c = client();
    ASSERT_GE(service, 0);
    ASSERT_GE(c, 0);
    ASSERT_EQ(vesk_options_set(c, 0x4C403, VESK_LOCAL_OPTION_SUBSCRIBE), 0);

    vesk_msg sent1{}, sent2{};
    ASSERT_EQ(vesk_send(c, &kService, 1, "r1", 2, &sent1, nullptr, 0), 0);
    ASSERT_EQ(vesk_send(c, &kService, 2, "r2", 2, &sent2, nullptr, 0), 0);
    const uint32_t t1 = vesk_rr_token_get(&sent1);
    const uint32_t t2 = vesk_rr_token_get(&sent2);
    ASSERT_NE(t1, t2);

    vesk_msg req1{}, req2{};
    const Options any(kPatient, 0);
    ASSERT_EQ(vesk_recv(service, &req1, any.words), 0);
    ASSERT_EQ(vesk_recv(service, &req2, any.words), 0);
    // Before the awaited answer: an answer to the other request and a
    // notification whose own token happens to be t1.
    ASSERT_EQ(vesk_send(service, &kService, 2, "a2", 2, nullptr, &req2, 0), 0);
    const vesk_addr subscribers{VESK_LOCAL_NODE_SUBSCRIBERS, 0};
    ASSERT_EQ(vesk_send(service, &subscribers, 0x4C403, "\0\0\0\7", 4, nullptr, nullptr, 0), 1);
    ASSERT_EQ(vesk_send(service, &kService, 1, "a1", 2, nullptr, &req1, 0), 0);

    vesk_msg got{};
    const Options for1(kPatient, t1);
    ASSERT_EQ(vesk_recv(c, &got, for1.words), 0);
    EXPECT_EQ(payload_text(got), "a1");
    EXPECT_EQ(vesk_drop(c, &got), 0);
    EXPECT_EQ(vesk_local_pending(c), 2);

    const Options for2(0, t2);
    ASSERT_EQ(vesk_recv(c, &got, for2.words), 0) << "a kept answer needs no waiting";
    EXPECT_EQ(payload_text(got), "a2");
    EXPECT_EQ(vesk_drop(c, &got), 0);

    const Options next(0, 0);
    ASSERT_EQ(vesk_recv(c, &got, next.words), 0);
    EXPECT_EQ(vesk_opc_get(&got), 0x4C403u);
    EXPECT_EQ(vesk_drop(c, &got), 0);
    EXPECT_EQ(vesk_recv(c, &got, next.words), -1);
    EXPECT_EQ(vesk_local_pending(c), 0);

    for (vesk_msg *m : {&sent1, &sent2, &req1, &req2}) {
        EXPECT_EQ(vesk_drop(c, m), 0);
    }
}

// No answer: the receive fails after the time limit in transport units,
// taken from VESK_LOCAL_TIME_UNIT_MS (the default unit would take 5 s).
TEST_F(Exchange, ReceiveTimesOutAfterTheLimitInTransportUnits)
{
    const int32_t service = serve(kService);
    const int32_t c = client();
    ASSERT_GE(service, 0);
    ASSERT_GE(c, 0);
    vesk_msg sent{};
    ASSERT_EQ(vesk_send(c, &kService, 1, nullptr, 0, &sent, nullptr, 0), 0);

    vesk_msg reply{};
    const Options opts(5, vesk_rr_token_get(&sent));
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(vesk_recv(c, &reply, opts.words), -1);
    const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - t0);
    EXPECT_GE(waited.count(), 5 * kUnitMs - 5);
    EXPECT_LT(waited.count(), 3000);
    EXPECT_EQ(vesk_drop(c, &reply), -1) << "a failed receive fills nothing";

    // The unanswered request is still there for the service.
    vesk_msg request{};
    const Options now(0, 0);
    ASSERT_EQ(vesk_recv(service, &request, now.words), 0);
    EXPECT_EQ(vesk_payload_get(&request), nullptr);
    EXPECT_EQ(vesk_drop(service, &request), 0);
    EXPECT_EQ(vesk_recv(service, &request, now.words), -1) << "limit 0 does not wait";
    EXPECT_EQ(vesk_drop(c, &sent), 0);
}

// Records are kept in reused slots: a handle to a dropped message, or a
// copy of one, names nothing, even once its slot holds the next message.
TEST_F(Exchange, DroppedMessageHandleNeverNamesTheNextMessage)
{
    const int32_t service = serve(kService);
    const int32_t c = client();
    ASSERT_GE(service, 0);
    ASSERT_GE(c, 0);
    ASSERT_EQ(vesk_send(c, &kService, 7, "one", 3, nullptr, nullptr, 0), 0);
    ASSERT_EQ(vesk_send(c, &kService, 8, "two", 3, nullptr, nullptr, 0), 0);
    const Options now(0, 0);
    vesk_msg first{};
    ASSERT_EQ(vesk_recv(service, &first, now.words), 0);
    const vesk_msg copy = first;
    ASSERT_EQ(vesk_drop(service, &first), 0);

    vesk_msg second{};
    ASSERT_EQ(vesk_recv(service, &second, now.words), 0);
    const vesk_msg *const stale_handles[] = {&first, &copy};
    for (const vesk_msg *stale : stale_handles) {
        EXPECT_EQ(vesk_payload_get(stale), nullptr);
        EXPECT_EQ(vesk_payload_size(stale), 0u);
        EXPECT_EQ(vesk_opc_get(stale), 0u);
    }
    vesk_msg again = copy;
    EXPECT_EQ(vesk_drop(service, &again), -1);
    EXPECT_EQ(payload_text(second), "two") << "the stale handle's drop left the next message alone";
    EXPECT_EQ(vesk_drop(service, &second), 0);
}

// A message sent without a payload has none on arrival; one sent with an
// empty payload has a payload of length 0.
TEST_F(Exchange, PayloadPresenceIsCarried)
{
    const int32_t service = serve(kService);
    const int32_t c = client();
    ASSERT_EQ(vesk_send(c, &kService, 1, nullptr, 0, nullptr, nullptr, 0), 0);
    ASSERT_EQ(vesk_send(c, &kService, 2, "", 0, nullptr, nullptr, 0), 0);
    vesk_msg none{}, empty{};
    const Options now(0, 0);
    ASSERT_EQ(vesk_recv(service, &none, now.words), 0);
    ASSERT_EQ(vesk_recv(service, &empty, now.words), 0);
    EXPECT_EQ(vesk_payload_get(&none), nullptr);
    EXPECT_NE(vesk_payload_get(&empty), nullptr);
    EXPECT_EQ(vesk_payload_size(&empty), 0u);
    EXPECT_EQ(vesk_local_token(&none), 0u) << "no sent record, no token";
    vesk_drop(service, &none);
    vesk_drop(service, &empty);
}

// A delivery to subscribers reaches every session subscribed to the opcode,
// in this process or another, and no other session.
TEST_F(Exchange, SubscribersOfTheOpcodeAreReachedAndNoOthers)
{
    const int32_t service = serve(kService);
    const int32_t a = client();
    const int32_t b = client();
    const int32_t other = client();
    ASSERT_GE(service, 0);
    ASSERT_EQ(vesk_options_set(a, 0x4C403, VESK_LOCAL_OPTION_SUBSCRIBE), 0);
    ASSERT_EQ(vesk_options_set(b, 0x4C403, VESK_LOCAL_OPTION_SUBSCRIBE), 0);
    ASSERT_EQ(vesk_options_set(b, 0x4C403, VESK_LOCAL_OPTION_SUBSCRIBE), 0) << "twice is once";
    ASSERT_EQ(vesk_options_set(other, 0x4C402, VESK_LOCAL_OPTION_SUBSCRIBE), 0);
    EXPECT_EQ(vesk_options_set(other, 0x4C403, 0x12), -1) << "not a subscription option";
    EXPECT_EQ(vesk_options_set(-1, 0x4C403, VESK_LOCAL_OPTION_SUBSCRIBE), -1);

    Signal subscribed;
    const pid_t child = spawn([&] {
        const int32_t h = client();
        if (h < 0 || vesk_options_set(h, 0x4C403, VESK_LOCAL_OPTION_SUBSCRIBE) != 0) {
            return 10;
        }
        subscribed.notify();
        vesk_msg m{};
        const Options opts(kPatient, 0);
        if (vesk_recv(h, &m, opts.words) != 0) {
            return 11;
        }
        const bool ok =
            vesk_opc_get(&m) == 0x4C403u && payload_text(m) == std::string("\0\0\1\2", 4);
        vesk_drop(h, &m);
        return ok ? 0 : 12;
    });
    ASSERT_TRUE(subscribed.wait());

    const vesk_addr subscribers{VESK_LOCAL_NODE_SUBSCRIBERS, 77};
    vesk_msg sent{};
    EXPECT_EQ(vesk_send(service, &subscribers, 0x4C403, "\0\0\1\2", 4, &sent, nullptr, 0), 3);
    EXPECT_NE(vesk_rr_token_get(&sent), 0u);
    EXPECT_EQ(vesk_drop(service, &sent), 0);
    EXPECT_EQ(join(child), 0);

    const Options now(0, 0);
    for (int32_t h : {a, b}) {
        vesk_msg m{};
        ASSERT_EQ(vesk_recv(h, &m, now.words), 0);
        EXPECT_EQ(vesk_opc_get(&m), 0x4C403u);
        EXPECT_EQ(vesk_local_dest(&m).node, VESK_LOCAL_NODE_SUBSCRIBERS);
        EXPECT_EQ(vesk_local_dest(&m).ap, 77u);
        EXPECT_EQ(vesk_drop(h, &m), 0);
        EXPECT_EQ(vesk_recv(h, &m, now.words), -1) << "one delivery per session";
    }
    vesk_msg m{};
    EXPECT_EQ(vesk_recv(other, &m, now.words), -1);
    EXPECT_EQ(vesk_recv(service, &m, now.words), -1);

    // The child has exited: it is no longer counted, and no opcode with no
    // subscriber reaches anyone.
    EXPECT_EQ(vesk_send(service, &subscribers, 0x4C403, "\0\0\0\0", 4, nullptr, nullptr, 0), 2);
    EXPECT_EQ(vesk_send(service, &subscribers, 0x999, nullptr, 0, nullptr, nullptr, 0), 0);
}

// A subscriber that died without cleaning up is skipped, and its marker goes.
TEST_F(Exchange, DeadSubscribersAreSkippedAndForgotten)
{
    const int32_t service = serve(kService);
    Signal subscribed;
    const pid_t child = spawn([&] {
        const int32_t h = client();
        if (h < 0 || vesk_options_set(h, 0x4C403, VESK_LOCAL_OPTION_SUBSCRIBE) != 0) {
            return 10;
        }
        subscribed.notify();
        pause();
        return 0;
    });
    ASSERT_TRUE(subscribed.wait());
    stop(child); // killed: no exit handler ran
    const auto is_marker = [](const std::string &f) { return f.rfind("u0004c403-", 0) == 0; };
    auto before = files();
    ASSERT_EQ(std::count_if(before.begin(), before.end(), is_marker), 1);

    const vesk_addr subscribers{VESK_LOCAL_NODE_SUBSCRIBERS, 0};
    EXPECT_EQ(vesk_send(service, &subscribers, 0x4C403, "\0\0\0\1", 4, nullptr, nullptr, 0), 0);
    auto after = files();
    EXPECT_EQ(std::count_if(after.begin(), after.end(), is_marker), 0);
}

// An answer is taken once: a further answer to the same request, whether
// it was kept meanwhile or arrives after, and whether the request was the
// newest awaited or one between others still awaited, is dropped and
// counted, never handed to a later receive.
TEST_F(Exchange, ASecondAnswerToAnAnsweredRequestIsDropped)
{
    const int32_t service = serve(kService);
    const int32_t c = client();
    ASSERT_GE(service, 0);
    ASSERT_GE(c, 0);
    vesk_msg sent[3]{};
    vesk_msg req[3]{};
    uint32_t token[3]{};
    const Options any(kPatient, 0);
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(vesk_send(c, &kService, 1, "r", 1, &sent[i], nullptr, 0), 0);
        token[i] = vesk_rr_token_get(&sent[i]);
        ASSERT_EQ(vesk_recv(service, &req[i], any.words), 0);
    }
    const uint64_t dropped_before = vesk_local_dropped_datagrams();
    vesk_msg got{};
    ASSERT_EQ(vesk_send(service, nullptr, 1, "a1", 2, nullptr, &req[1], 0), 0);
    ASSERT_EQ(vesk_recv(c, &got, Options(kPatient, token[1]).words), 0);
    EXPECT_EQ(payload_text(got), "a1");
    EXPECT_EQ(vesk_drop(c, &got), 0);
    // The second request's token now lies between the first's and the
    // third's, both still awaited. While the receive awaits the third's
    // answer, the first request's two answers are kept.
    ASSERT_EQ(vesk_send(service, nullptr, 1, "a1 again", 8, nullptr, &req[1], 0), 0);
    ASSERT_EQ(vesk_send(service, nullptr, 1, "a0", 2, nullptr, &req[0], 0), 0);
    ASSERT_EQ(vesk_send(service, nullptr, 1, "a0 again", 8, nullptr, &req[0], 0), 0);
    ASSERT_EQ(vesk_send(service, nullptr, 1, "a2", 2, nullptr, &req[2], 0), 0);
    ASSERT_EQ(vesk_recv(c, &got, Options(kPatient, token[2]).words), 0);
    EXPECT_EQ(payload_text(got), "a2");
    EXPECT_EQ(vesk_drop(c, &got), 0);
    EXPECT_EQ(vesk_local_dropped_datagrams() - dropped_before, 1u) << "\"a1 again\" dropped";
    ASSERT_EQ(vesk_recv(c, &got, Options(0, token[0]).words), 0);
    EXPECT_EQ(payload_text(got), "a0");
    EXPECT_EQ(vesk_drop(c, &got), 0);

    EXPECT_EQ(vesk_recv(c, &got, Options(0, 0).words), -1) << payload_text(got);
    EXPECT_EQ(vesk_local_pending(c), 0);
    EXPECT_EQ(vesk_local_dropped_datagrams() - dropped_before, 2u) << "\"a0 again\" dropped";
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(vesk_drop(c, &sent[i]), 0);
        EXPECT_EQ(vesk_drop(service, &req[i]), 0);
    }
}

// Only an answer is taken for an awaited token: a notification that bears
// the same number (another process's first token, as the awaited request is
// this one's) is kept for a later receive.
TEST_F(Exchange, ANotificationBearingTheAwaitedTokenIsNotTheAnswer)
{
    constexpr uint32_t kOpcode = 0x4C403;
    Signal go;
    Signal sent;
    // Forked before this process sends: its first token is this one's.
    const pid_t child = spawn([&] {
        if (!go.wait()) {
            return 10;
        }
        const int32_t h = client();
        const vesk_addr subscribers{VESK_LOCAL_NODE_SUBSCRIBERS, 0};
        vesk_msg rec{};
        if (vesk_send(h, &subscribers, kOpcode, "n", 1, &rec, nullptr, 0) != 1) {
            return 11;
        }
        sent.notify();
        return vesk_rr_token_get(&rec) == 1 ? 0 : 12;
    });
    const int32_t service = serve(kService);
    const int32_t c = client();
    ASSERT_GE(service, 0);
    ASSERT_GE(c, 0);
    ASSERT_EQ(vesk_options_set(c, kOpcode, VESK_LOCAL_OPTION_SUBSCRIBE), 0);
    vesk_msg request{};
    ASSERT_EQ(vesk_send(c, &kService, 1, "r", 1, &request, nullptr, 0), 0);
    const uint32_t token = vesk_rr_token_get(&request);
    ASSERT_EQ(token, 1u);
    go.notify();
    ASSERT_TRUE(sent.wait());
    ASSERT_EQ(join(child), 0) << "the notification did not bear token 1";

    vesk_msg got{};
    EXPECT_EQ(vesk_recv(c, &got, Options(5, token).words), -1) << payload_text(got);
    ASSERT_EQ(vesk_recv(c, &got, Options(0, 0).words), 0);
    EXPECT_EQ(vesk_opc_get(&got), kOpcode);
    EXPECT_EQ(vesk_drop(c, &got), 0);
    EXPECT_EQ(vesk_drop(c, &request), 0);
}

// A subscriber whose socket file is gone is reported as removed, and its
// subscription with it.
TEST_F(Exchange, ASubscriberWhoseSocketVanishedIsRemoved)
{
    const int32_t service = serve(kService);
    const int32_t sub = client();
    ASSERT_GE(sub, 0);
    ASSERT_EQ(vesk_options_set(sub, 0x4C403, VESK_LOCAL_OPTION_SUBSCRIBE), 0);
    const auto is_marker = [](const std::string &f) { return f.rfind("u0004c403-", 0) == 0; };
    const std::string path = socket_path(sub);
    ASSERT_FALSE(path.empty());
    const std::string socket = path.substr(path.rfind('/') + 1);
    ASSERT_EQ(::unlink(path.c_str()), 0);

    const vesk_addr subscribers{VESK_LOCAL_NODE_SUBSCRIBERS, 0};
    EXPECT_EQ(vesk_send(service, &subscribers, 0x4C403, "\0\0\0\1", 4, nullptr, nullptr, 0), 0);
    char name[VESK_LOCAL_NAME_SIZE] = {};
    EXPECT_EQ(vesk_local_unreached(service, 0, name), 1) << "counted removed";
    EXPECT_EQ(std::string(name), socket);
    auto after = files();
    EXPECT_EQ(std::count_if(after.begin(), after.end(), is_marker), 0);
}

// Sends that cannot be routed fail with -1 and leave no record behind.
TEST_F(Exchange, UnroutableSendsFail)
{
    const int32_t c = client();
    ASSERT_GE(c, 0);
    vesk_msg sent{};
    EXPECT_EQ(vesk_send(c, &kService, 1, "x", 1, &sent, nullptr, 0), -1) << "nobody serves it";
    EXPECT_EQ(vesk_rr_token_get(&sent), 0u);
    EXPECT_EQ(vesk_drop(c, &sent), -1);
    EXPECT_EQ(vesk_send(c, nullptr, 1, "x", 1, nullptr, nullptr, 0), -1) << "no destination";
    EXPECT_EQ(vesk_send(-1, &kService, 1, "x", 1, nullptr, nullptr, 0), -1) << "no session";
    EXPECT_EQ(vesk_send(c + 100, &kService, 1, "x", 1, nullptr, nullptr, 0), -1);
    // A length without a payload, to a destination and to subscribers.
    const vesk_addr subscribers{VESK_LOCAL_NODE_SUBSCRIBERS, 0};
    for (const vesk_addr &to : {kService, subscribers}) {
        vesk_local_clear_failure();
        EXPECT_EQ(vesk_send(c, &to, 1, nullptr, 1, nullptr, nullptr, 0), -1);
        EXPECT_EQ(vesk_local_last_failure()->cause, VESK_LOCAL_CAUSE_BAD_ARGUMENT) << to.node;
    }

    // Answering a record that was not received, or was released.
    const int32_t service = serve(kService);
    ASSERT_EQ(vesk_send(c, &kService, 1, "x", 1, &sent, nullptr, 0), 0);
    EXPECT_EQ(vesk_send(service, &kService, 1, "y", 1, nullptr, &sent, 0), -1);
    vesk_msg request{};
    const Options now(0, 0);
    ASSERT_EQ(vesk_recv(service, &request, now.words), 0);
    vesk_msg copy = request;
    ASSERT_EQ(vesk_drop(service, &request), 0);
    EXPECT_EQ(vesk_send(service, nullptr, 1, "y", 1, nullptr, &copy, 0), -1);
    EXPECT_EQ(vesk_drop(c, &sent), 0);

    // A server that is gone leaves an unserved destination again. Its
    // handle names nothing from the moment it is closed, though it was the
    // session used last.
    ASSERT_EQ(vesk_local_close(service), 0);
    EXPECT_EQ(vesk_local_fd(service), -1);
    EXPECT_EQ(vesk_send(c, &kService, 1, "x", 1, nullptr, nullptr, 0), -1);
    EXPECT_EQ(vesk_local_close(service), -1);
}

// Releasing a record twice, through a copy, or one never filled fails
// cleanly; released records read as empty.
TEST_F(Exchange, RecordsAreReleasedExactlyOnce)
{
    const int32_t service = serve(kService);
    const int32_t c = client();
    vesk_msg sent{};
    ASSERT_EQ(vesk_send(c, &kService, 5, "abc", 3, &sent, nullptr, 0), 0);
    EXPECT_EQ(vesk_drop(c, &sent), 0);
    EXPECT_EQ(vesk_drop(c, &sent), -1);

    vesk_msg got{};
    const Options now(0, 0);
    ASSERT_EQ(vesk_recv(service, &got, now.words), 0);
    const vesk_msg copy = got;
    EXPECT_EQ(vesk_drop(-1, &got), 0) << "any handle releases a record";
    vesk_msg copy2 = copy;
    EXPECT_EQ(vesk_drop(service, &copy2), -1);
    EXPECT_EQ(vesk_payload_get(&copy), nullptr);
    EXPECT_EQ(vesk_payload_size(&copy), 0u);
    EXPECT_EQ(vesk_opc_get(&copy), 0u);

    vesk_msg never{};
    EXPECT_EQ(vesk_drop(c, &never), -1);
    EXPECT_EQ(vesk_drop(c, nullptr), -1);
    vesk_msg garbage;
    std::memset(&garbage, 0xA5, sizeof garbage);
    EXPECT_EQ(vesk_drop(c, &garbage), -1);
    EXPECT_EQ(vesk_payload_get(&garbage), nullptr);
}

// Payloads up to the limit travel whole; larger sends fail.
TEST_F(Exchange, PayloadLimitIsEnforcedOnSend)
{
    const int32_t service = serve(kService);
    const int32_t c = client();
    std::vector<uint8_t> big(VESK_LOCAL_MAX_PAYLOAD + 1);
    for (size_t i = 0; i < big.size(); ++i) {
        big[i] = static_cast<uint8_t>(i * 7);
    }
    EXPECT_EQ(
        vesk_send(c, &kService, 1, big.data(), VESK_LOCAL_MAX_PAYLOAD + 1, nullptr, nullptr, 0),
        -1);
    ASSERT_EQ(vesk_send(c, &kService, 1, big.data(), VESK_LOCAL_MAX_PAYLOAD, nullptr, nullptr, 0),
              0);
    vesk_msg got{};
    const Options now(0, 0);
    ASSERT_EQ(vesk_recv(service, &got, now.words), 0);
    ASSERT_EQ(vesk_payload_size(&got), VESK_LOCAL_MAX_PAYLOAD);
    EXPECT_EQ(std::memcmp(vesk_payload_get(&got), big.data(), VESK_LOCAL_MAX_PAYLOAD), 0);
    vesk_drop(service, &got);
}

// One live server per destination; a dead one's socket is taken over.
TEST_F(Exchange, ServingIsExclusiveWhileTheServerLives)
{
    const int32_t first = serve(kService);
    ASSERT_GE(first, 0);
    EXPECT_EQ(serve(kService), -1);
    const int32_t other_ap = serve(kClient);
    EXPECT_GE(other_ap, 0) << "another access point of the same node";
    EXPECT_EQ(vesk_bind(VESK_LOCAL_BIND_SERVE, 0, nullptr, "x"), -1) << "no address";
    ASSERT_EQ(vesk_local_close(first), 0);
    EXPECT_GE(serve(kService), 0) << "free again once closed";
}

TEST_F(Exchange, ServingIsAllowedAgainAfterTheServerDied)
{
    Signal serving;
    const pid_t child = spawn([&] {
        if (serve(kNoReply) < 0) {
            return 10;
        }
        serving.notify();
        pause();
        return 0;
    });
    ASSERT_TRUE(serving.wait());
    EXPECT_EQ(serve(kNoReply), -1) << "the child still serves it";
    stop(child); // killed: its socket file stays behind
    const auto f = files();
    ASSERT_NE(std::find(f.begin(), f.end(), "sfe000001.00000042"), f.end());

    const int32_t successor = serve(kNoReply);
    ASSERT_GE(successor, 0);
    const int32_t c = client();
    ASSERT_EQ(vesk_send(c, &kNoReply, 0x86E, "\0\0\0\0", 4, nullptr, nullptr, 0), 0);
    vesk_msg got{};
    const Options now(0, 0);
    ASSERT_EQ(vesk_recv(successor, &got, now.words), 0) << "the new server gets its messages";
    vesk_drop(successor, &got);
}

// A process that exits normally removes its sockets and subscription
// markers; closing a session does the same at once.
TEST_F(Exchange, SessionFilesAreRemovedOnExitAndClose)
{
    const pid_t child = spawn([&] {
        const int32_t c = client();
        const int32_t s = serve(kClient);
        if (c < 0 || s < 0 || vesk_options_set(c, 0x4C403, VESK_LOCAL_OPTION_SUBSCRIBE) != 0) {
            return 10;
        }
        std::exit(0); // runs the exit handlers, unlike the other children
    });
    ASSERT_EQ(join(child), 0);
    for (const std::string &f : files()) {
        EXPECT_NE(f[0], 'c') << f;
        EXPECT_NE(f[0], 'u') << f;
        EXPECT_NE(f, "sfe000000.0000058d");
    }

    const int32_t c = client();
    ASSERT_EQ(vesk_options_set(c, 7, VESK_LOCAL_OPTION_SUBSCRIBE), 0);
    const std::string path = socket_path(c);
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    ASSERT_EQ(vesk_local_close(c), 0);
    EXPECT_NE(stat(path.c_str(), &st), 0);
    for (const std::string &f : files()) {
        EXPECT_NE(f[0], 'u') << f;
    }
}

// A child that inherited a session does not remove its parent's files.
TEST_F(Exchange, ForkedChildLeavesTheParentsSessionAlone)
{
    const int32_t service = serve(kService);
    ASSERT_GE(service, 0);
    const pid_t child = spawn([&]() -> int {
        vesk_local_close(service);
        std::exit(0);
    });
    ASSERT_EQ(join(child), 0);
    const int32_t c = client();
    ASSERT_EQ(vesk_send(c, &kService, 1, "x", 1, nullptr, nullptr, 0), 0);
    vesk_msg got{};
    const Options now(0, 0);
    ASSERT_EQ(vesk_recv(service, &got, now.words), 0);
    vesk_drop(service, &got);
}

} // namespace
} // namespace vesk_local_test
