// What the allocation tests (alloc_test.cpp) and the instruction counts
// (bench/op_count.cpp) run every exported operation on: the texts, the
// replies the quiet transport hands out, the records, and the setups both
// use. One place, so that the counts and the allocations are of the same
// calls.
#pragma once

#include <cstdint>

#include <glib.h>

#include "callhome.h"
#include "quiet_transport.h"

namespace callhome_alloc {

inline constexpr char kAlertName[] = "FAN_FAILURE";
inline constexpr char kProcessName[] = "envmon";
inline constexpr char kMesgDesc[] = "fan 2 stopped";
inline constexpr char kServName[] = "chassis";
inline constexpr int32_t kCallerHandle = 9;

// Replies the quiet transport hands out.
inline constexpr uint8_t kStatusReply[] = {0, 0, 0, 0, 'o', 'k', 0}; // status, text
inline constexpr uint8_t kWordReply[] = {0, 0, 0, 0};                // alert-group result
inline constexpr uint8_t kRelayReply[] = {0, 0, 0, 0, 0, 0, 0, 3, 'a', 'b', 'c'}; // status, N, data
inline constexpr uint8_t kPrivacyNote[] = {0, 0, 0, 1};
inline constexpr uint8_t kClientBody[] = {'b', 'o', 'd', 'y'};

// What a case works on; whatever is left in it is released after the call.
struct Ctx {
    callhome_info *info = nullptr;
    fru_info *fru = nullptr; // not attached to `info`
    callhome_serv_info *serv = nullptr;
    uint8_t *buf = nullptr;   // a block handed to the caller
    uint32_t len = 0;         // ...and its length
    uint32_t payload_len = 0; // length of the payload a send must build
    void *data = nullptr;     // relayed answer data
    uint32_t data_len = 0;
    callhome_reply reply{};
    callhome_reply *parsed = nullptr;
    vesk_msg msg{};
    uint32_t word = 0;
};

inline void *caller_alloc(uint32_t size) { return g_malloc(size); }
inline void privacy_cb(uint16_t) {}

// An alert record with two details (as call_home_alert would make it) and
// one holder of one detail.
inline callhome_info *full_alert()
{
    callhome_info *info = callhome_info_initialize(kAlertName);
    callhome_add_info(info, "process_name", kProcessName);
    callhome_add_info(info, "mesg_desc", kMesgDesc);
    fru_info *fru = fru_info_initialize();
    fru_add_info(fru, "serial", "FOX1234");
    callhome_add_fru_info(info, fru);
    return info;
}

// Service information of two pairs: "slot" = "3", then the one given.
inline callhome_serv_info *two_pair_serv_info(const char *name, const char *value)
{
    callhome_serv_info *serv = callhome_serv_info_initialize(kServName);
    callhome_add_serv_info_nv_pair(serv, "slot", "3");
    callhome_add_serv_info_nv_pair(serv, name, value);
    return serv;
}

// The record callhome_syslog_alert(.., "kern", 3, kMesgDesc) stands for.
inline callhome_info *syslog_record()
{
    callhome_info *info = callhome_info_initialize("SYSLOG_ALERT");
    callhome_add_info(info, "syslog_level", "4");
    callhome_add_info(info, "syslog_facility", "kern");
    callhome_add_info(info, "mesg_desc", kMesgDesc);
    return info;
}

// The length of what `build` hands out (and frees here): build(&buf, &len).
template <typename Build>
inline uint32_t built_len(Build &&build)
{
    uint8_t *buf = nullptr;
    uint32_t len = 0;
    build(&buf, &len);
    g_free(buf);
    return len;
}

inline uint32_t encoded_len_of(const callhome_info *info)
{
    return built_len([info](uint8_t **b, uint32_t *n) { callhome_info_build_vesk(info, b, n); });
}

inline uint32_t encoded_len_of(const callhome_serv_info *serv)
{
    return built_len(
        [serv](uint8_t **b, uint32_t *n) { callhome_serv_info_build_vesk(serv, b, n); });
}

// The payload of call_home_alert(.., kAlertName, kProcessName, kMesgDesc, ..).
inline uint32_t short_alert_len()
{
    return built_len([](uint8_t **b, uint32_t *n) {
        call_home_alert_build_vesk(kAlertName, kProcessName, kMesgDesc, b, n);
    });
}

// Setups both run before the call.
inline void nothing(Ctx &) {}
inline void status_reply(Ctx &) { quiet_transport_set_reply(kStatusReply, sizeof kStatusReply); }
inline void word_reply(Ctx &) { quiet_transport_set_reply(kWordReply, sizeof kWordReply); }
inline void relay_reply(Ctx &) { quiet_transport_set_reply(kRelayReply, sizeof kRelayReply); }
inline void new_alert(Ctx &c) { c.info = callhome_info_initialize(kAlertName); }
inline void new_fru(Ctx &c) { c.fru = fru_info_initialize(); }
inline void alert_and_fru(Ctx &c)
{
    new_alert(c);
    new_fru(c);
}
inline void new_serv_info(Ctx &c) { c.serv = callhome_serv_info_initialize(kServName); }

} // namespace callhome_alloc
