// The alert operations: sending a record with or without waiting for the
// service's status, the short form, syslog alerts and answers to requests.
#include "alert_record.h"
#include "core/session.h"
#include "core/status_reply.h"

namespace callhome {

namespace {

// "%d" of a signed 32-bit value: at most 11 characters and the terminator.
inline constexpr size_t kLevelTextSize = 12;

using protocol::kDetailMesgDesc;
using protocol::kDetailProcessName;

// call_home_alert's details, in payload order.
struct ShortAlertDetails {
    ShortDetail list[2];

    ShortAlertDetails(const char *process_name, const char *mesg_desc)
        : list{{kDetailMesgDesc, sizeof kDetailMesgDesc, mesg_desc},
               {kDetailProcessName, sizeof kDetailProcessName, process_name}}
    {}
};

void short_alert_payload(const char *alert_name, const char *process_name, const char *mesg_desc,
                         uint8_t **buf_out, uint32_t *len_out)
{
    encode_short_alert(alert_name, ShortAlertDetails(process_name, mesg_desc).list, buf_out,
                       len_out);
}

// Syslog severities 0 (most severe) to 7 become "7" to "0". The subtraction
// wraps in 32 bits, so every level has a text: its "%d", at most 11
// characters. Written by hand: the only format is a decimal number, and
// snprintf's format parsing would be the largest part of the call.
void syslog_level_text(int32_t level, char (&text)[kLevelTextSize])
{
    const auto inverted = static_cast<int32_t>(7u - static_cast<uint32_t>(level));
    // The magnitude in unsigned arithmetic, so that INT32_MIN has one too.
    auto magnitude = static_cast<uint32_t>(inverted);
    if (inverted < 0) {
        magnitude = 0u - magnitude;
    }
    char digits[10];
    size_t count = 0;
    do {
        digits[count++] = static_cast<char>('0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude != 0);
    size_t at = 0;
    if (inverted < 0) {
        text[at++] = '-';
    }
    while (count > 0) {
        text[at++] = digits[--count];
    }
    text[at] = '\0';
}

// An alert record straight to the service on the caller's handle, as given.
int32_t send_direct(int32_t handle, const PayloadShape &alert, uint32_t opcode,
                    const vesk_msg *answers)
{
    return with_payload(alert, [&](const uint8_t *payload, uint32_t len) {
        return send_to_service(handle, opcode, payload, len, nullptr, answers);
    });
}

// An alert payload as callhome_alert_info_send sends it: without `reply` to
// the no-reply destination, with it as a request whose status lands in
// `reply`.
void send_alert(int32_t handle, const uint8_t *payload, uint32_t len, callhome_reply *reply)
{
    if (reply == nullptr) {
        // Fire and forget: a failed send goes unreported by design.
        (void)callhome_send_noreply(handle, payload, len, CALLHOME_OPC_ALERT);
        return;
    }
    (void)status_exchange(handle, payload, len, CALLHOME_OPC_ALERT, reply);
}

void alert_info_send(int32_t handle, const callhome_info *info, callhome_reply *reply)
{
    if (info == nullptr) {
        // Nothing to send: a bad argument, reported as a failed exchange.
        fail_status_reply(reply);
        return;
    }
    (void)with_payload(alert_payload_shape(info), [&](const uint8_t *payload, uint32_t len) {
        send_alert(handle, payload, len, reply);
        return 0;
    });
}

void short_alert(int32_t handle, const char *alert_name, const char *process_name,
                 const char *mesg_desc, callhome_reply *reply)
{
    send_short_alert(
        alert_name, ShortAlertDetails(process_name, mesg_desc).list,
        [&](const uint8_t *payload, uint32_t len) { send_alert(handle, payload, len, reply); });
}

int32_t syslog_alert(int32_t handle, const char *facility, int32_t level, const char *mesg_desc)
{
    char level_text[kLevelTextSize] = {};
    syslog_level_text(level, level_text);
    // The syslog alert's details, in payload order.
    using protocol::kDetailSyslogFacility;
    using protocol::kDetailSyslogLevel;
    const ShortDetail details[] = {{kDetailMesgDesc, sizeof kDetailMesgDesc, mesg_desc},
                                   {kDetailSyslogFacility, sizeof kDetailSyslogFacility, facility},
                                   {kDetailSyslogLevel, sizeof kDetailSyslogLevel, level_text}};
    return send_short_alert(protocol::kSyslogAlertName, details,
                            [&](const uint8_t *payload, uint32_t len) {
                                return send_to_service(handle, CALLHOME_OPC_SYSLOG_ALERT, payload,
                                                       len, nullptr, nullptr);
                            });
}

int32_t alert_request_reply(int32_t handle, const vesk_msg *request, const callhome_info *info)
{
    if (info == nullptr) {
        return -1; // nothing to send: the transport's failure result
    }
    return send_direct(handle, alert_payload_shape(info), protocol::kOpcRequestReply, request);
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
    callhome::short_alert_payload(alert_name, process_name, mesg_desc, buf_out, len_out);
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
