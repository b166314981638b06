// Relays in flight: many at once from one session, the simulator serving
// other requests while they wait for their destinations, and stopping
// answering each of them.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "callhome.h"
#include "harness.h"
#include "http_backend.h"
#include "relay_support.h"
#include "vesk.h"
#include "vesk_local.h"

namespace {

using namespace relay_test;

// A client message as the library lays it out: the lengths of the two
// texts, of "obsolete" and of the body, each with its terminator, then the
// four with theirs.
std::vector<uint8_t> client_message(const std::string &text1, const std::string &text2,
                                    const std::string &body)
{
    std::vector<uint8_t> out;
    const auto word = [&out](size_t v) {
        for (int shift = 24; shift >= 0; shift -= 8) {
            out.push_back(static_cast<uint8_t>(v >> shift));
        }
    };
    const std::string obsolete = "obsolete";
    for (const std::string *s : {&text1, &text2, &obsolete, &body}) {
        word(s->size() + 1);
    }
    for (const std::string *s : {&text1, &text2, &obsolete, &body}) {
        out.insert(out.end(), s->begin(), s->end());
        out.push_back(0);
    }
    return out;
}

// Relays from one session of this process, sent without waiting, so that
// many are in flight at once; their answers are taken by token.
class RelaySession {
public:
    explicit RelaySession(const TempDir &dir)
    {
        itest::use_transport_here(dir, kUnitMs);
        vesk_bind_addr addr{};
        handle_ = vesk_bind(1, -1, &addr, "relay test");
        EXPECT_NE(handle_, -1);
    }
    ~RelaySession() { vesk_local_close(handle_); }

    // The request's token.
    uint32_t send(const std::string &profile, const std::string &path)
    {
        const std::vector<uint8_t> p = client_message(profile, path, kBody);
        const vesk_addr client{0xFE000000u, 0x58Du};
        vesk_msg sent{};
        EXPECT_NE(vesk_send(handle_, &client, CALLHOME_OPC_CLIENT_MSG, p.data(),
                            static_cast<uint32_t>(p.size()), &sent, nullptr, 0),
                  -1);
        const uint32_t token = vesk_rr_token_get(&sent);
        vesk_drop(handle_, &sent);
        return token;
    }

    // The answer to `token`: its result code and answer data; -1 when
    // none came within the library's limit (180 units).
    std::pair<int64_t, std::string> answer(uint32_t token)
    {
        uint32_t options[VESK_RECV_OPTION_WORDS] = {1, 0, 180, token};
        vesk_msg m{};
        if (vesk_recv(handle_, &m, options) == -1) {
            return {-1, ""};
        }
        const auto *p = static_cast<const uint8_t *>(vesk_payload_get(&m));
        const uint32_t size = vesk_payload_size(&m);
        std::pair<int64_t, std::string> out{-1, ""};
        if (size >= 8) {
            const auto word = [p](size_t at) {
                return static_cast<uint32_t>(p[at]) << 24 | static_cast<uint32_t>(p[at + 1]) << 16 |
                       static_cast<uint32_t>(p[at + 2]) << 8 | p[at + 3];
            };
            out.first = word(0);
            out.second.assign(reinterpret_cast<const char *>(p) + 8, size - 8);
        }
        vesk_drop(handle_, &m);
        return out;
    }

private:
    int32_t handle_ = -1;
};

// 64 relays in flight at once are all served; the 65th is refused at once
// with result 9, and is not sent.
TEST(Relay, SixtyFourInFlightAreServedAndTheNextIsRefused)
{
    TempDir dir;
    HttpBackend web;
    // Room for 64 requests to arrive and the 65th to be refused, also under
    // valgrind, within the library's 9 s.
    Sim sim(dir, kUnitMs, {"--profile", "web=" + web.url(), "--http-timeout-ms", "8000"});
    RelaySession session(dir);
    std::vector<uint32_t> held;
    for (int i = 0; i < 64; ++i) {
        held.push_back(session.send("web", "/hold/all"));
    }
    for (int i = 0; i < 64; ++i) {
        ASSERT_EQ(web.next_request().str("path"), "/hold/all") << i;
    }
    const uint32_t extra = session.send("web", "/echo");
    EXPECT_EQ(session.answer(extra).first, 9);
    Json refused = sim.next("relay");
    EXPECT_EQ(refused.num("result"), 9);
    EXPECT_NE(refused.str("cause").find("more than 64 relays in flight"), std::string::npos)
        << refused.text();
    web.process().write_stdin("release all\n");
    for (uint32_t token : held) {
        const auto [code, data] = session.answer(token);
        EXPECT_EQ(code, 0);
        EXPECT_EQ(data, "released all");
    }
    EXPECT_TRUE(web.requests_now().empty());
    expect_clean_stop(sim);
}

// Three relays are held by the server at once; meanwhile an alert and a
// fourth relay are answered, then the three are released and answered.
TEST(Relay, SimulatorServesWhileRelaysAreInFlight)
{
    TempDir dir;
    HttpBackend web;
    Sim sim(dir, kUnitMs, {"--profile", "web=" + web.url()});
    const itest::Env env = itest::transport_env(dir, kUnitMs);
    std::vector<std::unique_ptr<itest::Process>> held;
    for (const char *key : {"a", "b", "c"}) {
        held.push_back(
            std::make_unique<itest::Process>(relay_argv("web", std::string("/hold/") + key), env));
        held.back()->write_stdin(kBody);
        held.back()->close_stdin();
    }
    std::set<std::string> holding;
    for (int i = 0; i < 3; ++i) {
        holding.insert(web.next_request().str("path"));
    }
    EXPECT_EQ(holding, (std::set<std::string>{"/hold/a", "/hold/b", "/hold/c"}));

    RunResult alert = itest::run({itest::Paths::cli(), "alert", "LINK_DOWN", "--process", "ifmgr",
                                  "--desc", "eth0 down", "--wait"},
                                 env);
    EXPECT_EQ(alert.status, 0) << alert.err;
    sim.command("state");
    EXPECT_EQ(sim.next("state").num("relays_in_flight"), 3);
    Relayed quick = relay(dir, "web", "/echo");
    EXPECT_EQ(quick.code, 0);
    EXPECT_EQ(quick.data, kBody);
    EXPECT_EQ(web.next_request().str("path"), "/echo");

    for (const char *key : {"a", "b", "c"}) {
        EXPECT_EQ(relay(dir, "web", std::string("/release/") + key).code, 0);
    }
    for (size_t i = 0; i < held.size(); ++i) {
        const std::optional<int> status = held[i]->wait_exit(20s);
        Relayed r = relayed_from(status.value_or(-1), held[i]->stdout_text());
        EXPECT_EQ(r.status, 0) << held[i]->stderr_text();
        EXPECT_EQ(r.data, std::string("released ") + "abc"[i]);
    }
    sim.command("state");
    EXPECT_EQ(sim.next("state").num("relays_in_flight"), 0);
    expect_clean_stop(sim);
}

// Relays still in flight when the simulator stops are given up: their HTTP
// requests are cancelled, and each client is answered with result 9 (not
// sent) at once, instead of waiting out its limit; each relay's event says
// that the simulator stopped, before the "stopped" event.
TEST(Relay, StoppingAnswersTheRelaysInFlightWithNotSent)
{
    TempDir dir;
    HttpBackend web;
    Sim sim(dir, kUnitMs, {"--profile", "web=" + web.url()});
    std::vector<std::unique_ptr<itest::Process>> held;
    for (const char *key : {"a", "b"}) {
        held.push_back(std::make_unique<itest::Process>(
            relay_argv("web", std::string("/hold/") + key), itest::transport_env(dir, kUnitMs)));
        held.back()->write_stdin(kBody);
        held.back()->close_stdin();
    }
    web.next_request();
    web.next_request();
    Json stopped = sim.stop();
    EXPECT_EQ(stopped.num("relays_in_flight"), 0);
    EXPECT_EQ(sim.process().wait_exit(10s), 0) << sim.process().stderr_text();
    std::set<std::string> paths;
    for (const Json &e : sim.skipped()) {
        if (e.str("event") == "relay") {
            EXPECT_EQ(e.num("result"), 9) << e.text();
            EXPECT_NE(e.str("cause").find("simulator stopped"), std::string::npos) << e.text();
            paths.insert(e.str("path"));
        }
    }
    EXPECT_EQ(paths, (std::set<std::string>{"/hold/a", "/hold/b"}));
    for (auto &p : held) {
        // Unanswered, the client would fail with code 14 after its limit.
        const int status = p->wait_exit(20s).value_or(-1);
        Relayed r = relayed_from(status, p->stdout_text());
        EXPECT_EQ(r.code, 9) << p->stderr_text();
        EXPECT_EQ(r.status, 1);
    }
}

} // namespace
