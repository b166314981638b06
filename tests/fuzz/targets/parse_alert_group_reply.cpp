// callhome_parse_alert_group_type_reply on arbitrary payloads: the whole
// input is the payload. Fewer than 4 bytes (or none) give
// CALLHOME_ERR_BAD_REPLY, anything longer its first four bytes big-endian;
// nothing past `size` is read and nothing but the result word written.
#include "callhome.h"
#include "fuzz_check.h"

using callhome_fuzz::be32;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const auto n = static_cast<uint32_t>(size);
    // Heap-allocated so that a write of more than the word is caught.
    auto *result = new uint32_t(0x5A5A5A5Au);
    callhome_parse_alert_group_type_reply(data, n, result);
    const uint32_t expected = size < 4 ? CALLHOME_ERR_BAD_REPLY : be32(data);
    FUZZ_CHECK(*result == expected, "result 0x%X, expected 0x%X", *result, expected);

    *result = 0x5A5A5A5Au;
    callhome_parse_alert_group_type_reply(nullptr, n, result);
    FUZZ_CHECK(*result == CALLHOME_ERR_BAD_REPLY, "null payload gave 0x%X", *result);
    delete result;

    // Without a result word there is nothing to do, whatever the payload.
    callhome_parse_alert_group_type_reply(data, n, nullptr);
    callhome_parse_alert_group_type_reply(nullptr, n, nullptr);
    return 0;
}
