// The simulator's relay for real: `callhome relay` through callhome-sim to a
// Python HTTP(S) server, and every result code of the relay produced by the
// condition it stands for (a server that is down, answers 500 or too much,
// a profile that is unknown, a feature that is off, a time limit...); relays
// in flight while the simulator goes on serving.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <utility>
#include <string>
#include <vector>

#include "callhome.h"
#include "harness.h"
#include "http_backend.h"
#include "vesk.h"
#include "vesk_local.h"

namespace {

using namespace std::chrono_literals;
using itest::HttpBackend;
using itest::Json;
using itest::RunResult;
using itest::Sim;
using itest::TempDir;

// The transport's unit: the library waits 180 of them (9 s) for a reply.
constexpr int kUnitMs = 50;
// The simulator's HTTP time limit in these tests. Under valgrind a TLS
// handshake alone can outlast 1.5 s on a busy machine, so the limit is
// longer there, and still well inside the library's 9 s wait for the reply.
int http_timeout_ms() { return itest::tools_wrapped() ? 5000 : 1500; }
// Largest answer data the transport carries in a client reply.
constexpr size_t kMaxAnswer = 64 * 1024 - 8;

const std::string kBody = "{\"probe\": 1}\n\x01\x02 binary too";

struct Relayed {
    int status = -1; // the command's exit status
    int code = -1;   // the relay's result code
    std::string data;
    Json report;     // the command's result line
    std::string err; // its standard error
};

// The result line `callhome relay` prints: its code and the answer data.
Relayed relayed_from(int status, const std::string &out, const std::string &err = "")
{
    Relayed r;
    r.status = status;
    r.err = err;
    r.report = Json(out.substr(0, out.find('\n')));
    if (r.report.ok()) {
        r.code = static_cast<int>(r.report.num("status"));
        r.data = itest::from_hex(r.report.str("data_hex"));
    }
    return r;
}

std::vector<std::string> relay_argv(const std::string &profile, const std::string &path)
{
    return {itest::Paths::cli(), "relay", "--text1", profile, "--text2", path};
}

Relayed relay(const TempDir &dir, const std::string &profile, const std::string &path,
              const std::string &body = kBody)
{
    RunResult r = itest::run(relay_argv(profile, path), itest::transport_env(dir, kUnitMs), body);
    return relayed_from(r.status, r.out, r.err);
}

// Stops the simulator: cleanly, with what its relays held released (a
// sanitizer build's leak check runs at its exit).
void expect_clean_stop(Sim &sim)
{
    int status = -1;
    sim.stop(&status);
    EXPECT_EQ(status, 0) << sim.process().stderr_text();
}

// Replaces every "{key}" in `s`.
std::string fill(std::string s, const std::map<std::string, std::string> &values)
{
    for (const auto &[key, value] : values) {
        const std::string mark = "{" + key + "}";
        for (size_t at = s.find(mark); at != std::string::npos; at = s.find(mark, at)) {
            s.replace(at, mark.size(), value);
            at += value.size();
        }
    }
    return s;
}

// The command's own name for each result code the service gives a relay.
const std::map<int, std::string> kReasons = {
    {3, "feature_off"},       {4, "no_contact_email"}, {5, "unknown_profile"},
    {7, "bad_destination"},   {8, "path_refused"},     {9, "destination_unreachable"},
    {10, "bad_response"},     {11, "http_status"},     {12, "client_transport_off"},
    {13, "config_not_ready"},
};

// A refused relay: the system's message kept beside the command's own
// explanation and what to do, both in the result and in the one line on
// standard error.
void expect_explained(const Relayed &r, int code)
{
    EXPECT_EQ(r.report.str("cause"), "refused") << r.report.text();
    EXPECT_EQ(r.report.str("message"), call_home_client_get_error_string(code));
    EXPECT_EQ(r.report.str("reason"), kReasons.at(code)) << r.report.text();
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    for (const char *member : {"error", "remedy", "message"}) {
        const std::string text = r.report.str(member);
        EXPECT_FALSE(text.empty()) << member;
        EXPECT_NE(r.err.find(text), std::string::npos) << member << " not in: " << r.err;
    }
}

struct CodeCase {
    std::string name;
    std::vector<std::string> sim_args; // beyond the profiles of every row
    std::string profile;
    std::string path;
    int code;
    std::optional<std::string> data; // the answer data, when it is checked whole
    size_t data_len;                 // checked always
    bool reaches_server;             // the POST arrived at a server
    std::string cause;               // a part of the relay's cause, when checked
};

void PrintTo(const CodeCase &c, std::ostream *os) { *os << c.name; }

class RelayResultCodes : public ::testing::TestWithParam<CodeCase> {};

// Every row runs against the same set of destinations: a plain server, an
// HTTPS server whose certificate a private authority issued for 127.0.0.1,
// a second HTTPS server whose certificate names another host, a port where
// nobody listens, a host name that does not resolve, a profile without a
// destination and one whose destination is not an HTTP URL.
TEST_P(RelayResultCodes, ComeFromTheRealCondition)
{
    const CodeCase &c = GetParam();
    TempDir dir;
    itest::PrivateCa ca = itest::make_private_ca(dir);
    itest::ServerCert good =
        itest::issue_server_cert(dir, ca, "DNS:localhost,IP:127.0.0.1", "good");
    itest::ServerCert other = itest::issue_server_cert(dir, ca, "DNS:other.example", "other");
    HttpBackend web;
    HttpBackend tls(good.cert, good.key);
    HttpBackend wrong_name(other.cert, other.key);
    // {past_limit}: a delay the backend takes that outlasts the time limit.
    // {within_limit}: one well inside it.
    const std::map<std::string, std::string> values = {
        {"ca", ca.ca},
        {"limit", std::to_string(http_timeout_ms())},
        {"past_limit", std::to_string(4 * http_timeout_ms())},
        {"within_limit", std::to_string(http_timeout_ms() / 5)}};
    const std::string path = fill(c.path, values);
    std::vector<std::string> args = {
        "--http-timeout-ms", std::to_string(http_timeout_ms()),
        "--profile",         "web=" + web.url(),
        "--profile",         "tls=" + tls.url(),
        "--profile",         "wrongname=" + wrong_name.url(),
        "--profile",         "down=http://127.0.0.1:" + std::to_string(itest::unused_port()),
        "--profile",         "nxhost=http://no-such-host.invalid",
        "--profile",         "nodest=",
        "--profile",         "notweb=ftp://127.0.0.1/files",
    };
    for (const std::string &a : c.sim_args) {
        args.push_back(fill(a, values));
    }
    Sim sim(dir, kUnitMs, args);

    Relayed r = relay(dir, c.profile, path);
    EXPECT_EQ(r.code, c.code) << r.report.text();
    EXPECT_EQ(r.status, c.code == 0 ? 0 : 1);
    EXPECT_EQ(r.data.size(), c.data_len);
    if (c.data) {
        EXPECT_EQ(r.data, *c.data);
    }

    if (c.code != 0) {
        expect_explained(r, c.code);
    }

    Json event = sim.next("relay");
    EXPECT_EQ(event.num("result"), c.code) << event.text();
    EXPECT_EQ(event.str("profile"), c.profile);
    EXPECT_EQ(event.str("path"), path);
    EXPECT_GE(event.num("elapsed_ms"), 0);
    EXPECT_EQ(event.num("answer.payload.status"), c.code);
    if (c.code != 0) {
        EXPECT_FALSE(event.is_null("cause")) << event.text();
    }
    if (!c.cause.empty()) {
        EXPECT_NE(event.str("cause").find(fill(c.cause, values)), std::string::npos)
            << event.text();
    }

    if (c.reaches_server) {
        // A backend's lines and the simulator's come through two pipes read
        // by two threads: the relay's event may be read before the line the
        // backend wrote first, so the request is waited for.
        HttpBackend &reached = c.profile == "tls"         ? tls
                               : c.profile == "wrongname" ? wrong_name
                                                          : web;
        Json got = reached.next_request();
        EXPECT_EQ(got.str("method"), "POST");
        EXPECT_EQ(got.str("path"), path);
        EXPECT_EQ(got.str("body_hex"), itest::hex_of(kBody));
        EXPECT_EQ(got.str("content_type"), "application/octet-stream");
        EXPECT_FALSE(event.is_null("url"));
    }
    // No other request, at any server.
    for (HttpBackend *b : {&web, &tls, &wrong_name}) {
        for (Json &j : b->requests_now()) {
            ADD_FAILURE() << "unexpected request: " << j.text();
        }
    }
    expect_clean_stop(sim);
}

// A relay path is at most 8192 bytes.
const std::string kLongestPath = "/echo/" + std::string(8192 - 6, 'p');

const CodeCase kCodes[] = {
    {"relayed_answer", {}, "web", "/echo", 0, kBody, kBody.size(), true, ""},
    {"largest_answer_passes", {}, "web", "/big/65528", 0, std::nullopt, kMaxAnswer, true, ""},
    {"https_private_ca", {"--ca-file", "{ca}"}, "tls", "/echo", 0, kBody, kBody.size(), true, ""},
    {"feature_off", {"--feature", "off"}, "web", "/echo", 3, "", 0, false, ""},
    {"no_contact_email", {"--no-contact-email"}, "web", "/echo", 4, "", 0, false, ""},
    {"unknown_profile", {}, "nope", "/echo", 5, "", 0, false, ""},
    {"profile_without_destination", {}, "nodest", "/echo", 5, "", 0, false, ""},
    {"destination_not_http", {}, "notweb", "/echo", 7, "", 0, false, ""},
    {"path_without_slash", {}, "web", "echo", 8, "", 0, false, ""},
    {"path_leaving_destination", {}, "web", "/x/../echo", 8, "", 0, false, ""},
    {"escaped_path_leaving_destination", {}, "web", "/%2E%2e/echo", 8, "", 0, false, ""},
    {"path_with_fragment", {}, "web", "/echo#top", 8, "", 0, false, ""},
    {"longest_path_relayed", {}, "web", kLongestPath, 0, kBody, kBody.size(), true, ""},
    {"path_past_the_longest", {}, "web", kLongestPath + "p", 8, "", 0, false, "longer than 8192"},
    {"server_down", {}, "down", "/echo", 9, "", 0, false, "Connection refused"},
    {"name_not_resolved", {}, "nxhost", "/echo", 9, "", 0, false, ""},
    {"time_limit", {}, "web", "/slow/{past_limit}", 9, "", 0, true, "no answer within {limit} ms"},
    {"answer_within_limit", {}, "web", "/slow/{within_limit}", 0, "slow", 4, true, ""},
    {"body_stalls", {}, "web", "/stall/{past_limit}", 9, "", 0, true, "did not end within {limit}"},
    {"connection_closed_unanswered", {}, "web", "/close", 9, "", 0, true, ""},
    {"https_unknown_ca", {}, "tls", "/echo", 9, "", 0, false, ""},
    {"https_name_mismatch", {"--ca-file", "{ca}"}, "wrongname", "/echo", 9, "", 0, false, ""},
    {"answer_too_large", {}, "web", "/big/65529", 10, "", 0, true, ""},
    {"answer_cut_off", {}, "web", "/cut", 10, "", 0, true, ""},
    {"http_299", {}, "web", "/status/299", 0, "status 299", 10, true, ""},
    {"http_300", {}, "web", "/status/300", 11, "status 300", 10, true, "HTTP status 300"},
    {"http_500", {}, "web", "/status/500", 11, "status 500", 10, true, ""},
    {"http_404", {}, "web", "/status/404", 11, "status 404", 10, true, ""},
    {"redirect_not_followed", {}, "web", "/redirect", 11, "moved", 5, true, ""},
    {"client_transport_off", {"--client-transport", "off"}, "web", "/echo", 12, "", 0, false, ""},
    {"config_not_ready", {"--config-ready", "no"}, "web", "/echo", 13, "", 0, false, ""},
};

INSTANTIATE_TEST_SUITE_P(Table, RelayResultCodes, ::testing::ValuesIn(kCodes),
                         [](const auto &row) { return row.param.name; });

TEST(Relay, DestinationPathAndQueryAreJoinedWithTheClientPath)
{
    TempDir dir;
    HttpBackend web;
    Sim sim(dir, kUnitMs, {"--profile", "api=" + web.url() + "/base/?key=1"});
    Relayed r = relay(dir, "api", "/v1/echo?x=2");
    EXPECT_EQ(r.code, 0) << r.report.text();
    EXPECT_EQ(r.data, kBody);
    EXPECT_EQ(web.next_request().str("path"), "/base/v1/echo?key=1&x=2");
    EXPECT_EQ(sim.next("relay").str("url"), web.url() + "/base/v1/echo?key=1&x=2");
}

// A path that reads like another authority stays a path of the profile's
// destination: the request goes to the same server.
TEST(Relay, PathCannotNameAnotherHost)
{
    TempDir dir;
    HttpBackend web;
    Sim sim(dir, kUnitMs, {"--profile", "web=" + web.url()});
    Relayed r = relay(dir, "web", "//other.example:1/echo");
    EXPECT_EQ(r.code, 0) << r.report.text();
    EXPECT_EQ(r.data, kBody);
    const std::string path = web.next_request().str("path");
    EXPECT_NE(path.find("other.example:1/echo"), std::string::npos) << path;
    EXPECT_EQ(sim.next("relay").str("url"), web.url() + "//other.example:1/echo");
}

struct SecretCase {
    std::string name;
    std::string destination; // "{port}": the backend's; the password holds "s3cret"
    std::string shown;       // the destination as printed
    int code;                // of a relay to it
};

void PrintTo(const SecretCase &c, std::ostream *os) { *os << c.name; }

class DestinationPassword : public ::testing::TestWithParam<SecretCase> {};

// The password of a destination, whether it parses or not, is printed
// nowhere: not in the destinations of the ready, state and stopped events,
// not in the "set" event that echoes a profile command, not in a relay's
// URL or cause, not in an error about the command; nor on stderr for a
// wrong --profile.
TEST_P(DestinationPassword, IsNeverPrinted)
{
    const SecretCase &c = GetParam();
    TempDir dir;
    HttpBackend web;
    const std::map<std::string, std::string> port = {{"port", std::to_string(web.port())}};
    const std::string dest = fill(c.destination, port);
    const std::string shown = fill(c.shown, port);
    Sim sim(dir, kUnitMs, {"--profile", "p=" + dest});
    EXPECT_EQ(sim.ready().str("service.profiles.0.destination"), shown);
    sim.command("profile q=" + dest);
    EXPECT_EQ(sim.next("set").str("command"), "profile q=" + shown);
    sim.command("profile =" + dest);
    sim.next("error");
    sim.command("state");
    EXPECT_EQ(sim.next("state").str("service.profiles.1.destination"), shown);
    Relayed r = relay(dir, "q", "/echo");
    EXPECT_EQ(r.code, c.code) << r.report.text();
    Json event = sim.next("relay");
    if (c.code == 0) {
        EXPECT_EQ(event.str("url"), shown + "/echo");
    }
    EXPECT_EQ(sim.stop().str("service.profiles.0.destination"), shown);
    RunResult wrong = itest::run({itest::Paths::sim(), "--profile", "=" + dest},
                                 itest::transport_env(dir, kUnitMs));
    EXPECT_EQ(wrong.status, 2);
    for (const std::string &out :
         {sim.process().stdout_text(), sim.process().stderr_text(), wrong.err}) {
        EXPECT_EQ(out.find("s3cret"), std::string::npos) << out;
    }
}

const SecretCase kSecrets[] = {
    {"parsed", "http://relay:s3cret-word@127.0.0.1:{port}/in",
     "http://relay:***@127.0.0.1:{port}/in", 0},
    // The URL parser's message would quote "s3cret" as the port.
    {"unescaped_slash", "http://relay:s3cret/word@127.0.0.1:{port}/in",
     "http://relay:***@127.0.0.1:{port}/in", 7},
    {"bad_escape", "http://relay:s3cret%zz@127.0.0.1:{port}/in",
     "http://relay:***@127.0.0.1:{port}/in", 7},
    // Read as a user "relay", a password "s3c" and a host "ret@127.0.0.1".
    {"unescaped_at", "http://relay:s3c@ret@127.0.0.1:{port}/in",
     "http://relay:***@127.0.0.1:{port}/in", 7},
    {"no_scheme", "relay:s3cret@127.0.0.1:{port}/in", "relay:***@127.0.0.1:{port}/in", 7},
    // An "@" in the path is the path's: nothing more is hidden.
    {"at_in_path", "http://relay:s3cret@127.0.0.1:{port}/in/@me",
     "http://relay:***@127.0.0.1:{port}/in/@me", 0},
    {"no_password", "http://127.0.0.1:{port}/in/@me", "http://127.0.0.1:{port}/in/@me", 0},
};

INSTANTIATE_TEST_SUITE_P(Table, DestinationPassword, ::testing::ValuesIn(kSecrets),
                         [](const auto &row) { return row.param.name; });

// A proxy named by the environment is not used, for HTTP or HTTPS: the
// relays go straight to their destinations, and the proxy (a server that
// would answer as the destination does) sees nothing.
TEST(Relay, ProxyOfTheEnvironmentIsNotUsed)
{
    TempDir dir;
    itest::PrivateCa ca = itest::make_private_ca(dir);
    itest::ServerCert cert =
        itest::issue_server_cert(dir, ca, "DNS:localhost,IP:127.0.0.1", "good");
    HttpBackend web;
    HttpBackend tls(cert.cert, cert.key);
    HttpBackend proxy;
    itest::Env env;
    for (const char *name :
         {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
        env[name] = proxy.url();
    }
    env["no_proxy"] = env["NO_PROXY"] = "example.invalid";
    Sim sim(dir, kUnitMs,
            {"--profile", "web=" + web.url(), "--profile", "tls=" + tls.url(), "--ca-file", ca.ca},
            env);
    for (HttpBackend *b : {&web, &tls}) {
        Relayed r = relay(dir, b == &web ? "web" : "tls", "/echo");
        EXPECT_EQ(r.code, 0) << r.report.text();
        EXPECT_EQ(r.data, kBody);
        EXPECT_EQ(b->next_request().str("path"), "/echo");
    }
    for (Json &j : proxy.requests_now()) {
        ADD_FAILURE() << "the proxy was asked: " << j.text();
    }
    expect_clean_stop(sim);
}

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

struct ScriptCase {
    std::string name;
    std::vector<std::string> args;
    int code;
    std::string data;
};

void PrintTo(const ScriptCase &c, std::ostream *os) { *os << c.name; }

class ScriptedRelay : public ::testing::TestWithParam<ScriptCase> {};

// A scripted status, answer data or mode answers the relay as scripted; the
// destination is not asked.
TEST_P(ScriptedRelay, TakesPrecedenceOverTheModel)
{
    TempDir dir;
    HttpBackend web;
    std::vector<std::string> args = {"--profile", "web=" + web.url()};
    args.insert(args.end(), GetParam().args.begin(), GetParam().args.end());
    Sim sim(dir, kUnitMs, args);
    Relayed r = relay(dir, "web", "/echo");
    EXPECT_EQ(r.code, GetParam().code);
    EXPECT_EQ(r.data, GetParam().data);
    sim.stats();
    EXPECT_TRUE(web.requests_now().empty());
}

const ScriptCase kScripted[] = {
    {"status", {"--status", "CLIENT_MSG=6"}, 6, ""},
    {"answer_data", {"--answer-data", "canned"}, 0, "canned"},
    {"status_and_data", {"--status", "CLIENT_MSG=11", "--answer-data", "no"}, 11, "no"},
    {"late_mode", {"--mode", "CLIENT_MSG=late", "--delay-ms", "100"}, 0, ""},
};

INSTANTIATE_TEST_SUITE_P(Modes, ScriptedRelay, ::testing::ValuesIn(kScripted),
                         [](const auto &row) { return row.param.name; });

struct AnswerFileCase {
    std::string name;
    std::string file; // "": a regular file of `size` bytes; "-": standard input
    size_t size;      // of the regular file or of what standard input gets
    bool accepted;
};

void PrintTo(const AnswerFileCase &c, std::ostream *os) { *os << c.name; }

class AnswerFile : public ::testing::TestWithParam<AnswerFileCase> {};

// --answer-file takes what a client reply can carry, from a regular file or
// a pipe alike, and refuses more in one line that names the limit; a file
// that never ends (a device) is read only one byte past that limit.
TEST_P(AnswerFile, IsReadUpToTheLargestAnswer)
{
    const AnswerFileCase &c = GetParam();
    TempDir dir;
    std::string data(c.size, 'a');
    for (size_t i = 0; i < data.size(); ++i) {
        data[i] = static_cast<char>('a' + i % 26);
    }
    std::string path = c.file;
    if (path.empty()) {
        path = dir.path() + "/answer.bin";
        std::ofstream(path, std::ios::binary) << data;
    } else if (path == "-") {
        path = "/dev/stdin";
    }
    itest::Process sim({itest::Paths::sim(), "--answer-file", path},
                       itest::transport_env(dir, kUnitMs));
    if (c.file == "-") {
        sim.write_stdin(data);
        sim.close_stdin();
    }
    if (!c.accepted) {
        EXPECT_EQ(sim.wait_exit(20s), 2);
        const std::string err = sim.stderr_text();
        EXPECT_NE(err.find("--answer-file"), std::string::npos) << err;
        EXPECT_NE(err.find(std::to_string(kMaxAnswer)), std::string::npos) << err;
        EXPECT_EQ(err.find('\n'), err.size() - 1) << "one line: " << err;
        return;
    }
    std::optional<std::string> ready = sim.next_line(30s);
    ASSERT_TRUE(ready) << sim.stderr_text();
    Relayed r = relay(dir, "web", "/echo");
    EXPECT_EQ(r.code, 0) << r.report.text();
    EXPECT_EQ(r.data, data);
    sim.signal(SIGTERM);
    EXPECT_EQ(sim.wait_exit(20s), 0);
}

const AnswerFileCase kAnswerFiles[] = {
    {"regular_at_limit", "", kMaxAnswer, true},
    {"regular_past_limit", "", kMaxAnswer + 1, false},
    {"pipe_at_limit", "-", kMaxAnswer, true},
    {"endless_device", "/dev/zero", 0, false},
};

INSTANTIATE_TEST_SUITE_P(Table, AnswerFile, ::testing::ValuesIn(kAnswerFiles),
                         [](const auto &row) { return row.param.name; });

struct BadOption {
    std::string name;
    std::vector<std::string> args;
    std::string says; // part of the one-line error
};

void PrintTo(const BadOption &c, std::ostream *os) { *os << c.name; }

class RelayOptions : public ::testing::TestWithParam<BadOption> {};

TEST_P(RelayOptions, WrongValuesAreRefusedInOneLine)
{
    TempDir dir;
    std::vector<std::string> argv{itest::Paths::sim()};
    argv.insert(argv.end(), GetParam().args.begin(), GetParam().args.end());
    RunResult r = itest::run(argv, itest::transport_env(dir, kUnitMs));
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_NE(r.err.find(GetParam().says), std::string::npos) << r.err;
    EXPECT_TRUE(r.out.empty()) << r.out;
}

const BadOption kBadOptions[] = {
    {"feature", {"--feature", "maybe"}, "--feature"},
    {"client_transport", {"--client-transport", "2"}, "--client-transport"},
    {"config_ready", {"--config-ready", "soon"}, "--config-ready"},
    {"profile_without_url", {"--profile", "web"}, "NAME=URL"},
    {"profile_without_name", {"--profile", "=http://x"}, "NAME=URL"},
    {"contact_email_twice", {"--contact-email", "a@b", "--no-contact-email"}, "contact"},
    // 180 units of 50 ms are the library's limit.
    {"http_timeout_past_library_limit", {"--http-timeout-ms", "9000"}, "--http-timeout-ms"},
    {"http_timeout_zero", {"--http-timeout-ms", "0"}, "--http-timeout-ms"},
    {"ca_file_missing", {"--ca-file", "/nonexistent/ca.pem"}, "/nonexistent/ca.pem"},
    {"ca_file_without_certificate", {"--ca-file", "/dev/null"}, "--ca-file"},
};

INSTANTIATE_TEST_SUITE_P(Table, RelayOptions, ::testing::ValuesIn(kBadOptions),
                         [](const auto &row) { return row.param.name; });

} // namespace
