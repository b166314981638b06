// The simulator's relay for real: `callhome relay` through callhome-sim to a
// Python HTTP(S) server, and every result code of the relay produced by the
// condition it stands for (a server that is down, answers 500 or too much,
// a profile that is unknown, a feature that is off, a time limit...); how
// the destination and the client's path are joined, a destination's
// password never printed, and no proxy of the environment used.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "callhome.h"
#include "harness.h"
#include "http_backend.h"
#include "relay_support.h"

namespace {

using namespace relay_test;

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
    {"path_with_dot_segment", {}, "web", "/x/./echo", 8, "", 0, false, ""},
    {"path_with_cut_escape", {}, "web", "/echo/%4", 8, "", 0, false, ""},
    {"path_with_bad_escape", {}, "web", "/echo/%4g", 8, "", 0, false, ""},
    {"destination_with_two_at",
     {"--profile", "twoat=http://a@b@127.0.0.1:1/in"},
     "twoat",
     "/echo",
     7,
     "",
     0,
     false,
     "more than one"},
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

} // namespace
