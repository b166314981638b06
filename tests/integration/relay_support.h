// What the relay tests share: the command's relay run against the simulator
// and its result line read back, the simulator's clean stop, and the
// explanation a refused relay must carry.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "callhome.h"
#include "harness.h"

namespace relay_test {

using namespace std::chrono_literals;
using itest::HttpBackend;
using itest::Json;
using itest::RunResult;
using itest::Sim;
using itest::TempDir;

// The transport's unit: the library waits 180 of them (9 s) for a reply.
inline constexpr int kUnitMs = 50;
// The simulator's HTTP time limit in these tests. Under valgrind a TLS
// handshake alone can outlast 1.5 s on a busy machine, so the limit is
// longer there, and still well inside the library's 9 s wait for the reply.
inline int http_timeout_ms() { return itest::tools_wrapped() ? 5000 : 1500; }
// Largest answer data the transport carries in a client reply.
inline constexpr size_t kMaxAnswer = 64 * 1024 - 8;

inline const std::string kBody = "{\"probe\": 1}\n\x01\x02 binary too";

struct Relayed {
    int status = -1; // the command's exit status
    int code = -1;   // the relay's result code
    std::string data;
    Json report;     // the command's result line
    std::string err; // its standard error
};

// The result line `callhome relay` prints: its code and the answer data.
inline Relayed relayed_from(int status, const std::string &out, const std::string &err = "")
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

inline std::vector<std::string> relay_argv(const std::string &profile, const std::string &path)
{
    return {itest::Paths::cli(), "relay", "--text1", profile, "--text2", path};
}

inline Relayed relay(const TempDir &dir, const std::string &profile, const std::string &path,
                     const std::string &body = kBody)
{
    RunResult r = itest::run(relay_argv(profile, path), itest::transport_env(dir, kUnitMs), body);
    return relayed_from(r.status, r.out, r.err);
}

// Stops the simulator: cleanly, with what its relays held released (a
// sanitizer build's leak check runs at its exit).
inline void expect_clean_stop(Sim &sim)
{
    int status = -1;
    sim.stop(&status);
    EXPECT_EQ(status, 0) << sim.process().stderr_text();
}

// Replaces every "{key}" in `s`.
inline std::string fill(std::string s, const std::map<std::string, std::string> &values)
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
inline const std::map<int, std::string> kReasons = {
    {3, "feature_off"},       {4, "no_contact_email"}, {5, "unknown_profile"},
    {7, "bad_destination"},   {8, "path_refused"},     {9, "destination_unreachable"},
    {10, "bad_response"},     {11, "http_status"},     {12, "client_transport_off"},
    {13, "config_not_ready"},
};

// A refused relay: the system's message kept beside the command's own
// explanation and what to do, both in the result and in the one line on
// standard error.
inline void expect_explained(const Relayed &r, int code)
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

} // namespace relay_test
