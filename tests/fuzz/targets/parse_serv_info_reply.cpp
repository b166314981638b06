// callhome_parse_serv_info_reply_payload on arbitrary payloads: the whole
// input is the payload.
//
// A payload of fewer than 4 bytes is refused with CALLHOME_ERR_BAD_REPLY and
// the out-parameter is left alone; any other gives a zeroed 2052-byte buffer
// holding the four status bytes as they came and the text from byte 4, cut
// to 2047 characters and ending at the payload's end. The parser never reads
// past `size` (libFuzzer's input is an exact-size heap block) and never
// writes past its buffer (ASan).
#include <glib.h>

#include "callhome.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const auto n = static_cast<uint32_t>(size);
    static callhome_reply sentinel;
    callhome_reply *const untouched = &sentinel;
    callhome_reply *out = untouched;
    const uint32_t result = callhome_parse_serv_info_reply_payload(data, n, &out);

    if (size < 4) {
        FUZZ_CHECK(result == CALLHOME_ERR_BAD_REPLY, "result 0x%X for %zu bytes", result, size);
        FUZZ_CHECK(out == untouched, "out-parameter written on a refused payload");
        return 0;
    }
    FUZZ_CHECK(result == 0, "result 0x%X for %zu bytes", result, size);
    FUZZ_CHECK(out != nullptr && out != untouched, "no buffer handed out");

    FUZZ_CHECK(memcmp(out->status, data, 4) == 0, "status bytes changed");
    size_t room = size - 4;
    if (room > 2047) {
        room = 2047;
    }
    const char *text = reinterpret_cast<const char *>(data + 4);
    const size_t text_len = strnlen(text, room);
    FUZZ_CHECK(memcmp(out->text, text, text_len) == 0, "text differs");
    for (size_t i = text_len; i < sizeof out->text; ++i) {
        FUZZ_CHECK(out->text[i] == 0, "byte %zu after the text is 0x%02X", 4 + i,
                   static_cast<unsigned>(static_cast<uint8_t>(out->text[i])));
    }
    g_free(out);

    // A missing payload is refused whatever size comes with it.
    out = untouched;
    FUZZ_CHECK(callhome_parse_serv_info_reply_payload(nullptr, n, &out) == CALLHOME_ERR_BAD_REPLY,
               "null payload accepted");
    FUZZ_CHECK(out == untouched, "out-parameter written for a null payload");
    return 0;
}
