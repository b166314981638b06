// The alert operations: sending a record with or without waiting for the
// service's status, the short form, syslog alerts and answers to requests.
#include <stdio.h>

#include "alert_record.h"
#include "core/session.h"
#include "core/status_reply.h"

namespace callhome {

namespace {

// "%d" of a signed 32-bit value: at most 11 characters and the terminator.
inline constexpr size_t kLevelTextSize = 12;

// The record of call_home_alert; the details end up in the payload as
// "mesg_desc", then "process_name".
callhome_info *new_short_alert(const char *alert_name, const char *process_name,
                               const char *mesg_desc)
{
    callhome_info *info = callhome_info_initialize(alert_name);
    callhome_add_info(info, "process_name", process_name);
    callhome_add_info(info, "mesg_desc", mesg_desc);
    return info;
}

// Syslog severities 0 (most severe) to 7 become "7" to "0". The subtraction
// wraps in 32 bits, so every level has a text.
void syslog_level_text(int32_t level, char (&text)[kLevelTextSize])
{
    const auto inverted = static_cast<int32_t>(7u - static_cast<uint32_t>(level));
    snprintf(text, sizeof text, "%d", static_cast<int>(inverted));
}

// An alert record straight to the service on the caller's handle, as given.
int32_t send_direct(int32_t handle, const callhome_info *info, uint32_t opcode,
                    const vesk_msg *answers)
{
    GOwned<uint8_t> payload;
    uint32_t len = 0;
    callhome_info_build_vesk(info, payload.out(), &len);
    return send_to_service(handle, opcode, payload.get(), len, nullptr, answers);
}

void alert_info_send(int32_t handle, const callhome_info *info, callhome_reply *reply)
{
    GOwned<uint8_t> payload;
    uint32_t len = 0;
    callhome_info_build_vesk(info, payload.out(), &len);
    if (reply == nullptr) {
        // Fire and forget: a failed send goes unreported by design.
        (void)callhome_send_noreply(handle, payload.get(), len, CALLHOME_OPC_ALERT);
        return;
    }
    (void)status_exchange(handle, payload.get(), len, CALLHOME_OPC_ALERT, reply);
}

void short_alert(int32_t handle, const char *alert_name, const char *process_name,
                 const char *mesg_desc, callhome_reply *reply)
{
    const OwnedInfo info(new_short_alert(alert_name, process_name, mesg_desc));
    alert_info_send(handle, info.get(), reply);
}

void short_alert_build(const char *alert_name, const char *process_name, const char *mesg_desc,
                       uint8_t **buf_out, uint32_t *len_out)
{
    const OwnedInfo info(new_short_alert(alert_name, process_name, mesg_desc));
    callhome_info_build_vesk(info.get(), buf_out, len_out);
}

int32_t syslog_alert(int32_t handle, const char *facility, int32_t level, const char *mesg_desc)
{
    char level_text[kLevelTextSize];
    syslog_level_text(level, level_text);
    const OwnedInfo info(callhome_info_initialize("SYSLOG_ALERT"));
    callhome_add_info(info.get(), "syslog_level", level_text);
    callhome_add_info(info.get(), "syslog_facility", facility);
    callhome_add_info(info.get(), "mesg_desc", mesg_desc);
    return send_direct(handle, info.get(), CALLHOME_OPC_SYSLOG_ALERT, nullptr);
}

int32_t alert_request_reply(int32_t handle, const vesk_msg *request, const callhome_info *info)
{
    // Opcode 0: an answer to the caller's received request.
    return send_direct(handle, info, 0, request);
}

} // namespace
} // namespace callhome

extern "C" {

void callhome_alert_info_send(int32_t handle, const callhome_info *info, callhome_reply *reply)
{
    callhome::alert_info_send(handle, info, reply);
}

void call_home_alert(int32_t handle, const char *alert_name, const char *process_name,
                     const char *mesg_desc, callhome_reply *reply)
{
    callhome::short_alert(handle, alert_name, process_name, mesg_desc, reply);
}

void call_home_alert_build_vesk(const char *alert_name, const char *process_name,
                                const char *mesg_desc, uint8_t **buf_out, uint32_t *len_out)
{
    callhome::short_alert_build(alert_name, process_name, mesg_desc, buf_out, len_out);
}

int32_t callhome_syslog_alert(int32_t handle, const char *facility, int32_t level,
                              const char *mesg_desc)
{
    return callhome::syslog_alert(handle, facility, level, mesg_desc);
}

int32_t callhome_alert_request_reply(int32_t handle, const vesk_msg *request,
                                     const callhome_info *info)
{
    return callhome::alert_request_reply(handle, request, info);
}

} // extern "C"
