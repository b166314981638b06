// The caller's reply buffer as the tests hand it over: followed by guard
// bytes, and all of it filled with a pattern first, so that a missing write
// and a write past the buffer both show (in a plain build too).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "bytes.h"
#include "callhome.h"

namespace callhome_test {

struct GuardedReply {
    static constexpr uint8_t kPattern = 0xAA;
    callhome_reply reply;
    uint8_t guard[64];

    GuardedReply() { std::memset(this, kPattern, sizeof *this); }
    Bytes status() const { return Bytes(reply.status, reply.status + 4); }
    bool guard_intact() const
    {
        for (uint8_t b : guard) {
            if (b != kPattern) {
                return false;
            }
        }
        return true;
    }
};
static_assert(offsetof(GuardedReply, guard) == sizeof(callhome_reply));

} // namespace callhome_test
