// Test fixtures over the recording test transport.
//
// The library's session state is process-wide and never reset, so the suite
// runs every test in a process of its own (ctest runs each discovered test
// separately). A test that relies on "no session is open yet" may therefore
// assume it.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "bytes.h"
#include "vesk_test.h"

namespace callhome_test {

// Names a parameterised case after the `name` field of its table row.
struct CaseName {
    template <typename Param>
    std::string operator()(const ::testing::TestParamInfo<Param> &row) const
    {
        return row.param.name;
    }
};

// Every test starts from an empty transport and ends with every received
// reply released exactly once.
class TransportTest : public ::testing::Test {
protected:
    void SetUp() override { vesk_test_reset(); }

    void TearDown() override
    {
        EXPECT_EQ(vesk_test_live_received(), 0u) << "a received reply was never released";
        EXPECT_EQ(vesk_test_bad_drops(), 0u) << "a record was released twice or never filled";
        vesk_test_reset();
    }

    // The recorded calls, as kinds: "bind send token recv drop".
    static std::string sequence()
    {
        std::string out;
        for (size_t i = 0; i < vesk_test_call_count(); ++i) {
            if (!out.empty()) {
                out += ' ';
            }
            out += kind_name(vesk_test_call_at(i)->kind);
        }
        return out;
    }

    // The n-th recorded call of `kind` (0 = first); fails the test if absent.
    static const vesk_test_call &nth(vesk_test_call_kind kind, size_t n = 0)
    {
        for (size_t i = 0; i < vesk_test_call_count(); ++i) {
            const vesk_test_call *c = vesk_test_call_at(i);
            if (c->kind == kind && n-- == 0) {
                return *c;
            }
        }
        ADD_FAILURE() << "no such call of kind " << kind_name(kind);
        static vesk_test_call none{};
        return none;
    }

    static const vesk_test_call &send(size_t n = 0) { return nth(VESK_TEST_SEND, n); }

    // The payload of the n-th send, as bytes.
    static Bytes sent_payload(size_t n = 0)
    {
        const vesk_test_call &c = send(n);
        return c.payload != nullptr ? Bytes(c.payload, c.payload + c.len) : Bytes();
    }

    static void script_reply(const Bytes &payload, uint32_t opcode = 0)
    {
        vesk_test_script_recv_reply(opcode, payload.data(), static_cast<uint32_t>(payload.size()));
    }

    static const char *kind_name(vesk_test_call_kind kind)
    {
        switch (kind) {
        case VESK_TEST_BIND: return "bind";
        case VESK_TEST_SEND: return "send";
        case VESK_TEST_TOKEN_GET: return "token";
        case VESK_TEST_RECV: return "recv";
        case VESK_TEST_DROP: return "drop";
        case VESK_TEST_OPTIONS_SET: return "options";
        }
        return "?";
    }
};

} // namespace callhome_test
