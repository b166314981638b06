// Every line the tools print is one JSON value, whatever bytes a text holds:
// each of the 256 byte values goes through `callhome --dry-run`, `callhome
// decode` and the simulator (in a message it receives and in its echo of a
// control line), and each line must be strict JSON: UTF-8 throughout, no raw
// control character, and parsed back to an object.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include <glib.h>

#include "callhome.h"
#include "callhome_protocol.h"
#include "harness.h"
#include "vesk.h"
#include "vesk_local.h"

namespace {

using namespace std::chrono_literals;
using itest::Json;
using itest::Sim;
using itest::TempDir;

// Why `line` is not a strict JSON object, or empty when it is one.
std::string json_fault(const std::string &line)
{
    if (!g_utf8_validate(line.data(), static_cast<gssize>(line.size()), nullptr)) {
        return "not UTF-8";
    }
    for (char ch : line) {
        const auto c = static_cast<unsigned char>(ch);
        if (c < 0x20) {
            return "raw control character " + std::to_string(c);
        }
    }
    Json j(line);
    if (!j.ok() || !JSON_NODE_HOLDS_OBJECT(j.node())) {
        return "does not parse as a JSON object";
    }
    return {};
}

std::vector<std::string> lines_of(const std::string &text)
{
    std::vector<std::string> out;
    std::string line;
    std::istringstream in(text);
    while (std::getline(in, line)) {
        out.push_back(line);
    }
    return out;
}

std::string byte_hex(int b)
{
    char buf[8];
    std::snprintf(buf, sizeof buf, "0x%02x", b);
    return buf;
}

// Each printed line is strict JSON; `what` names the case in failures.
void expect_json_lines(const std::string &out, const std::string &what)
{
    for (const std::string &line : lines_of(out)) {
        const std::string fault = json_fault(line);
        EXPECT_TRUE(fault.empty()) << what << ": " << fault << ": " << line;
    }
}

// The byte values go through the tools in blocks of 32, one test each, so
// that every block stays well inside a test's time limit when each of its
// commands runs under valgrind.
constexpr int kBlock = 32;

class JsonForEveryByte : public ::testing::TestWithParam<int> {
protected:
    int first() const { return GetParam(); }
    int end() const { return GetParam() + kBlock; }
};

INSTANTIATE_TEST_SUITE_P(Bytes, JsonForEveryByte, ::testing::Range(0, 256, kBlock),
                         [](const ::testing::TestParamInfo<int> &block) {
                             char name[16];
                             std::snprintf(name, sizeof name, "from_0x%02x", block.param);
                             return std::string(name);
                         });

TEST_P(JsonForEveryByte, CallhomeDryRun)
{
    TempDir dir;
    // A command-line argument cannot hold 0x00.
    for (int b = first() == 0 ? 1 : first(); b < end(); ++b) {
        const std::string text = std::string("a") + static_cast<char>(b) + "z";
        // The alert name is taken as it stands; option values are converted
        // from the locale's encoding, so bytes from 0x80 stay in the name.
        std::vector<std::string> args{itest::Paths::cli(), "alert", text, "--dry-run"};
        if (b < 0x80) {
            args.insert(args.end(), {"--process", text, "--desc", text, "--detail", "k=" + text});
        }
        itest::RunResult r = itest::run(args, itest::transport_env(dir, 50));
        EXPECT_EQ(r.status, 0) << byte_hex(b) << ": " << r.err;
        EXPECT_EQ(lines_of(r.out).size(), 1u) << byte_hex(b);
        expect_json_lines(r.out, "alert --dry-run with byte " + byte_hex(b));
    }
}

TEST_P(JsonForEveryByte, CallhomeDecode)
{
    TempDir dir;
    for (int b = first(); b < end(); ++b) {
        // A status reply whose text holds the byte (0x00 ends it early).
        std::string payload("\0\0\0\0", 4);
        payload += std::string("a") + static_cast<char>(b) + "z";
        payload.push_back('\0');
        itest::RunResult r =
            itest::run({itest::Paths::cli(), "decode", "--opcode", "ALERT", "--reply"},
                       itest::transport_env(dir, 50), payload);
        EXPECT_NE(r.status, 2) << byte_hex(b) << ": " << r.err;
        EXPECT_EQ(lines_of(r.out).size(), 1u) << byte_hex(b);
        expect_json_lines(r.out, "decode with byte " + byte_hex(b));
    }
}

// An alert payload with the byte in its name field and in a detail pair.
std::string alert_payload(int b)
{
    std::string name = std::string("n") + static_cast<char>(b);
    name.resize(64, '\0');
    std::string p = name;
    p += std::string("\0\0\0\0", 4); // no FRU lists
    p += std::string("\0\0\0\1", 4); // one detail pair
    p += std::string("k") + static_cast<char>(b) + '\0';
    p += std::string("v") + static_cast<char>(b) + '\0';
    return p;
}

TEST(SimulatorJsonForEveryByte, ReceivingTexts)
{
    TempDir dir;
    itest::use_transport_here(dir, 50);
    Sim sim(dir, 50);
    vesk_bind_addr zero{};
    const int32_t h = vesk_bind(1, -1, &zero, "json test");
    ASSERT_GE(h, 0);
    const vesk_addr noreply = callhome::protocol::kDestNoReply;
    for (int b = 0; b < 256; ++b) {
        const std::string p = alert_payload(b);
        ASSERT_NE(vesk_send(h, &noreply, CALLHOME_OPC_ALERT, p.data(),
                            static_cast<uint32_t>(p.size()), nullptr, nullptr, 0),
                  -1);
    }
    Json stats;
    for (int i = 0; i < 50; ++i) {
        stats = sim.stats();
        if (stats.num("received") == 256) {
            break;
        }
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_EQ(stats.num("received"), 256);
    expect_json_lines(sim.process().stdout_text(), "callhome-sim");
}

TEST(SimulatorJsonForEveryByte, EchoingControlLines)
{
    TempDir dir;
    Sim sim(dir, 50);
    for (int b = 0; b < 256; ++b) {
        if (b == '\n') {
            continue;
        }
        const char c = static_cast<char>(b);
        sim.command(std::string("text ALERT=a") + c + "z"); // echoed in a "set" event
        sim.command(std::string("mode ") + c);              // echoed in an "error" event
        sim.command(std::string("x") + c);                  // an unknown command
    }
    sim.command("text ALERT=\xFF\xFE");
    sim.stats();
    expect_json_lines(sim.process().stdout_text(), "callhome-sim");
}

} // namespace
