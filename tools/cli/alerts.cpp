// Alerts: `callhome alert`, `callhome syslog`, and `callhome answer-request`,
// which answers the service's request with an alert record.
#include <cstdio>
#include <optional>
#include <string>

#include <glib.h>
#include <json-glib/json-glib.h>

#include "callhome.h"
#include "callhome_protocol.h"
#include "callhome_decode.h"
#include "commands.h"
#include "explain.h"
#include "options.h"
#include "output.h"
#include "session.h"
#include "tool_bytes.h"
#include "vesk.h"

namespace callhome_cli {

namespace {

// Adds every --detail NAME=VALUE to the record; the usage status for the
// first one that is not NAME=VALUE.
std::optional<int> add_details(callhome_info *info, gchar **details, const char *sub)
{
    // GLib leaves the array nullptr when the option was not given and otherwise ends it with a
    // nullptr, so both are checked.
    for (gchar **d = details; d != nullptr && *d != nullptr; ++d) {
        std::string n, v;
        if (!split_pair(*d, &n, &v)) {
            // Details added before the bad one stay in the record, which the caller still owns and
            // frees.
            return usage(sub, std::string("--detail \"") + *d + "\" is not NAME=VALUE");
        }
        callhome_add_info(info, n.c_str(), v.c_str());
    }
    return std::nullopt;
}

// Adds one FRU per --fru list (an empty list: a FRU without details); the
// usage status for the first item that is not NAME=VALUE.
std::optional<int> add_frus(callhome_info *info, gchar **frus)
{
    for (gchar **f = frus; f != nullptr && *f != nullptr; ++f) {
        // The FRU is attached while still empty, so the early return below needs to free just the
        // split list: the FRU goes with the caller's record.
        fru_info *fru = fru_info_initialize();
        callhome_add_fru_info(info, fru); // the record owns it from here on
        // A comma always separates, so a value cannot hold one: "a=1,b=2" gives two details, while
        // "a=1,2" gives "a=1" and "2", and the second is refused.
        gchar **items = **f != '\0' ? g_strsplit(*f, ",", -1) : nullptr;
        for (gchar **it = items; it != nullptr && *it != nullptr; ++it) {
            std::string n, v;
            if (!split_pair(*it, &n, &v)) {
                // Copied because the message below needs the text after g_strfreev has released
                // it.
                std::string bad = *it;
                g_strfreev(items);
                return usage("alert", "--fru item \"" + bad + "\" is not NAME=VALUE");
            }
            fru_add_info(fru, n.c_str(), v.c_str());
        }
        // g_strfreev ignores a nullptr, which is what items is for an empty list.
        g_strfreev(items);
    }
    return std::nullopt;
}

// Borrowed pointers: the strings belong to the command line, the options or literals, and must
// last until the alert is sent.
struct AlertArgs {
    const char *name;
    const char *process;
    const char *desc;
    // When set, the record already holds the name, process and description, and send_alert does
    // not read the three fields above.
    callhome_info *info; // nullptr: the short form, call_home_alert
};

// Sends the alert (or prints its payload for --dry-run); the exit status.
int send_alert(const AlertArgs &a, bool dry_run, bool wait)
{
    // A dry run is settled first, so --wait has no effect on it and no operation is begun.
    if (dry_run) {
        uint8_t *buf = nullptr;
        uint32_t len = 0;
        if (a.info != nullptr) {
            callhome_info_build_vesk(a.info, &buf, &len);
        } else {
            call_home_alert_build_vesk(a.name, a.process, a.desc, &buf, &len);
        }
        // Both forms carry the same opcode, so one call decodes either payload.
        print_decoded(CALLHOME_OPC_ALERT, buf, len);
        g_free(buf);
        return kOk;
    }
    Attempt attempt;
    attempt.shorten = "the description or the details";
    attempt.awaited = "status reply from the service";
    begin_operation();
    // The reply pointer chooses the form: with one, the call waits for the service's status; with
    // nullptr, nothing is awaited.
    if (wait) {
        callhome_reply reply{};
        {
            // The block ends the notice before the result is reported.
            WaitNotice waiting("the service's status reply", CALLHOME_RECV_TIMEOUT);
            if (a.info != nullptr) {
                callhome_alert_info_send(-1, a.info, &reply);
            } else {
                call_home_alert(-1, a.name, a.process, a.desc, &reply);
            }
        }
        Output out("alert");
        return report_reply(out.obj(), reply, attempt);
    }
    // Nothing comes back from the library: the transport says whether it
    // went out.
    if (a.info != nullptr) {
        callhome_alert_info_send(-1, a.info, nullptr);
    } else {
        call_home_alert(-1, a.name, a.process, a.desc, nullptr);
    }
    // The temporary Output lives until the end of this full expression, so report_sent fills its
    // object before it is destroyed.
    return report_sent(Output("alert").obj(), attempt);
}

} // namespace

int cmd_alert(int argc, char **argv)
{
    gchar *process = nullptr;
    gchar *desc = nullptr;
    gchar **details = nullptr;
    gchar **frus = nullptr;
    gboolean wait = FALSE;
    gboolean dry_run = FALSE;
    OptStrings owned{{&details, &frus}, {&process, &desc}};
    const GOptionEntry entries[] = {
        {"process", 'p', 0, G_OPTION_ARG_FILENAME, &process, "Process name (default \"callhome\")",
         "NAME"},
        {"desc", 'd', 0, G_OPTION_ARG_FILENAME, &desc, "Description (default empty)", "TEXT"},
        {"detail", 0, 0, G_OPTION_ARG_FILENAME_ARRAY, &details, "A further detail, repeatable",
         "NAME=VALUE"},
        {"fru", 0, 0, G_OPTION_ARG_FILENAME_ARRAY, &frus,
         "A FRU detail list, repeatable (an empty string for a FRU without details)",
         "NAME=VALUE[,NAME=VALUE...]"},
        {"wait", 'w', 0, G_OPTION_ARG_NONE, &wait, "Wait for the service's status and print it",
         nullptr},
        {"dry-run", 'n', 0, G_OPTION_ARG_NONE, &dry_run,
         "Print the payload, decoded, instead of sending it", nullptr},
        kOptionEnd,
    };
    Parser p("alert", "NAME", "Raises the alert NAME with the details process_name and mesg_desc.",
             "Without --detail or --fru the alert goes through call_home_alert; with them\n"
             "a record is built and sent with callhome_alert_info_send. Without --wait it\n"
             "goes to the no-reply destination and the result says whether it was sent;\n"
             "with --wait the service's status and text are printed. NAME is cut to the\n"
             "63 characters of its field (with a warning).");
    p.add(entries);
    if (auto rc = p.parse(argc, argv, 1, 1)) {
        return *rc;
    }
    AlertArgs a{p.args()[0], process != nullptr ? process : "callhome", desc != nullptr ? desc : "",
                nullptr};
    warn_if_cut("the alert name", a.name, callhome::protocol::kAlertNameMax);
    if (details != nullptr || frus != nullptr) {
        a.info = callhome_info_initialize(a.name);
        callhome_add_info(a.info, "process_name", a.process);
        callhome_add_info(a.info, "mesg_desc", a.desc);
        std::optional<int> bad = add_details(a.info, details, "alert");
        if (!bad) {
            bad = add_frus(a.info, frus);
        }
        if (bad) {
            callhome_info_free(a.info);
            return *bad;
        }
    }
    const int rc = send_alert(a, dry_run, wait);
    callhome_info_free(a.info);
    return rc;
}

int cmd_syslog(int argc, char **argv)
{
    gchar *facility = nullptr;
    gchar *level_text = nullptr;
    gchar *desc = nullptr;
    OptStrings owned{{}, {&facility, &level_text, &desc}};
    const GOptionEntry entries[] = {
        {"facility", 'f', 0, G_OPTION_ARG_FILENAME, &facility, "Syslog facility (default \"user\")",
         "TEXT"},
        {"level", 'l', 0, G_OPTION_ARG_FILENAME, &level_text,
         "Syslog severity, 0 (most severe) to 7 (default 3); sent as 7 minus it", "N"},
        {"desc", 'd', 0, G_OPTION_ARG_FILENAME, &desc, "The message (or the first argument)",
         "TEXT"},
        kOptionEnd,
    };
    Parser p("syslog", "[MESSAGE]",
             "Sends a syslog alert (callhome_syslog_alert), without waiting.",
             "Sent on a transport session of the command's own; prints the send's result.\n"
             "The alert's syslog_level detail is 7 minus the severity: --level 0 (the most\n"
             "severe) arrives as \"7\", --level 7 as \"0\"; callhome says so unless --quiet.");
    p.add(entries);
    if (auto rc = p.parse(argc, argv, 0, 1)) {
        return *rc;
    }
    int32_t level = 3;
    if (level_text != nullptr) {
        auto v = parse_signed(level_text, INT32_MIN, INT32_MAX);
        if (!v || *v < 0 || *v > 7) {
            return usage("syslog", std::string("--level \"") + level_text +
                                       "\" is not a syslog severity, 0 to 7 (0 the most severe)");
        }
        level = static_cast<int32_t>(*v);
    }
    if (desc != nullptr && !p.args().empty()) {
        return usage("syslog", "give the message as an argument or with --desc, not both");
    }
    const char *message = desc != nullptr ? desc : (p.args().empty() ? "" : p.args()[0]);
    if (level_text != nullptr) {
        notice("note: the library sends the severity as 7 minus it: --level " +
               std::to_string(level) + " arrives as syslog_level \"" + std::to_string(7 - level) +
               "\"");
    }
    Attempt attempt;
    attempt.shorten = "the message or the facility";
    begin_operation();
    int32_t h = open_session();
    Output out("syslog");
    if (h == -1) {
        return explain_transport_failure(out.obj(), attempt);
    }
    int32_t r = callhome_syslog_alert(h, facility != nullptr ? facility : "user", level, message);
    json_object_set_int_member(out.obj(), "result", r);
    return r == -1 ? explain_transport_failure(out.obj(), attempt) : kOk;
}

namespace {

// Subscribes a session of its own to `opcode`, waits for one such request
// and answers it with `info`; the exit status.
int answer_one_request(uint32_t opcode, uint32_t timeout, const callhome_info *info)
{
    // The awaited text is left unset, since nothing is awaited after the answer has been sent.
    Attempt attempt;
    attempt.shorten = "the details";
    begin_operation();
    int32_t h = open_session();
    // The subscription is tried only with an open session; either failure ends the command before
    // "subscribed" is printed.
    if (h == -1 || vesk_options_set(h, opcode, 0x11) == -1) {
        return explain_transport_failure(Output("answer-request").obj(), attempt);
    }
    // Printed once the subscription is in place, so a script that waits for this line can have the
    // service send its request without missing it.
    print_event("subscribed");
    vesk_msg request{};
    bool got = false;
    // got is tested first, so no further receive overwrites the request that is to be answered.
    while (!got && receive_next(h, &request, timeout)) {
        if (vesk_opc_get(&request) == opcode) {
            got = true;
        } else {
            // Messages with another opcode are released before request is used again for the next
            // receive.
            vesk_drop(h, &request);
        }
    }
    Output out("answer-request");
    if (!got) {
        // The loop also ends without a request after a signal, so g_stop is checked before the
        // outcome is called a timeout.
        if (g_stop) {
            return explain(out.obj(), "stopped", "stopped by a signal",
                           "stopped by a signal before a request arrived", kNoExchange);
        }
        const std::string ms = std::to_string(units_ms(timeout)) + " ms";
        const char *name = callhome_tools::opcode_name(opcode);
        // The string from hex32 is a temporary, but it lasts until the end of this whole
        // expression, long enough for its c_str() to be copied into the message.
        return explain(out.obj(), "timeout", "no request within " + ms,
                       std::string("no request with opcode ") +
                           (name != nullptr ? name : callhome_tools::hex32(opcode).c_str()) +
                           " arrived within " + ms + " (" + std::to_string(timeout) +
                           " units) on " + runtime_dir() +
                           "; have the service send one (callhome-sim: the \"request\" command)",
                       kNoExchange);
    }
    // The wait was one operation and the answer is another, begun separately.
    begin_operation();
    int32_t r = callhome_alert_request_reply(h, &request, info);
    // The token is read from the request, so this has to come before vesk_drop.
    json_object_set_int_member(out.obj(), "token", vesk_rr_token_get(&request));
    json_object_set_int_member(out.obj(), "result", r);
    vesk_drop(h, &request);
    return r == -1 ? explain_transport_failure(out.obj(), attempt) : kOk;
}

} // namespace

int cmd_answer_request(int argc, char **argv)
{
    gchar *opcode_text = nullptr;
    gchar *timeout_text = nullptr;
    gchar **details = nullptr;
    OptStrings owned{{&details}, {&opcode_text, &timeout_text}};
    const GOptionEntry entries[] = {
        {"opcode", 'o', 0, G_OPTION_ARG_FILENAME, &opcode_text,
         "Opcode of the service's request (default ALERT; a name below or a number)", "OPCODE"},
        {"detail", 0, 0, G_OPTION_ARG_FILENAME_ARRAY, &details,
         "A detail of the answer, repeatable", "NAME=VALUE"},
        {"timeout", 't', 0, G_OPTION_ARG_FILENAME, &timeout_text,
         "Give up after this many transport units (default 180)", "UNITS"},
        kOptionEnd,
    };
    Parser p("answer-request", "NAME",
             "Waits for one request of the service and answers it with the alert record\n"
             "NAME (callhome_alert_request_reply, opcode 0).",
             ("Subscribes a session of its own to OPCODE, prints {\"event\":\"subscribed\"},\n"
              "waits for one message bearing OPCODE, answers it and prints the send's\n"
              "result.\n\nOpcodes:\n" +
              callhome_tools::opcode_names_help("  "))
                 .c_str());
    p.add(entries);
    if (auto rc = p.parse(argc, argv, 1, 1)) {
        return *rc;
    }
    uint32_t opcode = CALLHOME_OPC_ALERT;
    if (opcode_text != nullptr && !callhome_tools::parse_opcode(opcode_text, &opcode)) {
        return usage("answer-request",
                     std::string("--opcode \"") + opcode_text + "\" is not an opcode");
    }
    std::optional<uint32_t> timeout = parse_units(timeout_text, CALLHOME_RECV_TIMEOUT, false);
    if (!timeout) {
        return usage("answer-request",
                     std::string("--timeout \"") + timeout_text + "\" is not a number of units");
    }
    warn_if_cut("the alert name", p.args()[0], callhome::protocol::kAlertNameMax);
    callhome_info *info = callhome_info_initialize(p.args()[0]);
    if (auto bad = add_details(info, details, "answer-request")) {
        callhome_info_free(info);
        return *bad;
    }
    catch_stop_signals();
    const int rc = answer_one_request(opcode, *timeout, info);
    callhome_info_free(info);
    return rc;
}

} // namespace callhome_cli
