// Runs one encoding a given number of times, for callgrind to count its
// instructions (./scripts/bench runs it twice, with two counts, and takes
// the difference, so that one-time costs such as the first allocation drop
// out).
//
//   callhome_encode_count WHAT COUNT
//     typical      call_home_alert_build_vesk with short texts, and g_free
//     record       callhome_info_build_vesk of the same alert, made once
//     copy         the same payload bytes copied into an existing buffer
//     copy_malloc  that copy into a fresh g_malloc buffer, and g_free
//
// Each is done in an extern "C" function of its own, named after it, which
// is what callgrind is told to count (--toggle-collect).
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <glib.h>

#include "callhome.h"

namespace {

const char kAlertName[] = "FAN_FAILURE";
const char kProcessName[] = "envmon";
const char kMesgDesc[] = "fan 2 stopped";

uint8_t *g_payload;
uint32_t g_len;
uint8_t *g_dst;
callhome_info *g_record;

} // namespace

extern "C" {

__attribute__((noinline)) void count_typical(void)
{
    uint8_t *buf = nullptr;
    uint32_t len = 0;
    call_home_alert_build_vesk(kAlertName, kProcessName, kMesgDesc, &buf, &len);
    g_free(buf);
}

__attribute__((noinline)) void count_record(void)
{
    uint8_t *buf = nullptr;
    uint32_t len = 0;
    callhome_info_build_vesk(g_record, &buf, &len);
    g_free(buf);
}

__attribute__((noinline)) void count_copy(void)
{
    memcpy(g_dst, g_payload, g_len);
    __asm__ volatile("" : : "r"(g_dst) : "memory");
}

__attribute__((noinline)) void count_copy_malloc(void)
{
    auto *dst = static_cast<uint8_t *>(g_malloc(g_len));
    memcpy(dst, g_payload, g_len);
    __asm__ volatile("" : : "r"(dst) : "memory");
    g_free(dst);
}

} // extern "C"

int main(int argc, char **argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s typical|record|copy|copy_malloc COUNT\n", argv[0]);
        return 2;
    }
    const long count = std::strtol(argv[2], nullptr, 10);
    call_home_alert_build_vesk(kAlertName, kProcessName, kMesgDesc, &g_payload, &g_len);
    g_dst = static_cast<uint8_t *>(g_malloc(g_len));
    g_record = callhome_info_initialize(kAlertName);
    callhome_add_info(g_record, "process_name", kProcessName);
    callhome_add_info(g_record, "mesg_desc", kMesgDesc);

    void (*what)(void) = nullptr;
    if (std::strcmp(argv[1], "typical") == 0) {
        what = count_typical;
    } else if (std::strcmp(argv[1], "record") == 0) {
        what = count_record;
    } else if (std::strcmp(argv[1], "copy") == 0) {
        what = count_copy;
    } else if (std::strcmp(argv[1], "copy_malloc") == 0) {
        what = count_copy_malloc;
    } else {
        std::fprintf(stderr, "unknown: %s\n", argv[1]);
        return 2;
    }
    for (long i = 0; i < count; ++i) {
        what();
    }
    std::printf("%u\n", static_cast<unsigned>(g_len));
    callhome_info_free(g_record);
    g_free(g_dst);
    g_free(g_payload);
    return 0;
}
