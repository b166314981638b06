// The ways a request/reply exchange with the service can fail, one scripted
// transport failure per row, for operations whose exchange goes through the
// library's request/reply path.
#pragma once

#include <cstdint>
#include <ostream>

#include "vesk_test.h"

namespace callhome_test {

struct ExchangeFailureStep {
    const char *name;
    int32_t handle; // the caller's handle the operation is given
    void (*script)();
};

// Rows print as their name (the struct holds padding).
inline void PrintTo(const ExchangeFailureStep &row, std::ostream *os) { *os << row.name; }

inline constexpr ExchangeFailureStep kExchangeFailureSteps[] = {
    {"LibrarySessionCannotOpen", -1, [] { vesk_test_script_bind(-1); }},
    {"SendFails", 5, [] { vesk_test_script_send(-1); }},
    {"NoToken", 5, [] { vesk_test_script_token(0); }},
    {"ReceiveFails", 5, [] { vesk_test_script_recv_fail(); }},
    {"ReleasingTheSentRecordFails", 5,
     [] {
         const uint8_t reply[] = {0, 0, 0, 0, 'h', 'i', 0};
         vesk_test_script_recv_reply(0, reply, sizeof reply);
         vesk_test_script_drop(-1);
     }},
};

} // namespace callhome_test
