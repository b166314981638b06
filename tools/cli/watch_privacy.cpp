// `callhome watch-privacy`: the privacy notifications as they arrive.
#include <cstdio>
#include <optional>
#include <string>

#include <glib.h>
#include <json-glib/json-glib.h>

#include "callhome.h"
#include "callhome_decode.h"
#include "commands.h"
#include "explain.h"
#include "options.h"
#include "output.h"
#include "session.h"
#include "vesk.h"

namespace callhome_cli {

namespace {

// Global because the privacy callback receives nothing but the value; watch() and the final result
// read it.
uint64_t g_privacy_seen = 0;

// The callback registered for privacy notifications. Counting here, and not in watch(), keeps
// other messages out of the total.
void print_privacy(uint16_t value)
{
    ++g_privacy_seen;
    JsonObject *obj = json_object_new();
    json_object_set_string_member(obj, "event", "privacy");
    json_object_set_int_member(obj, "value", value);
    print_json(obj);
    // print_json leaves the reference with the caller, so it is given back here.
    json_object_unref(obj);
}

// Prints a message that is not a privacy notification, decoded.
void print_other(const vesk_msg &msg)
{
    // The payload is decoded straight from the message, so this must run before watch() drops it.
    JsonObject *obj = json_object_new();
    json_object_set_string_member(obj, "event", "other");
    callhome_tools::decode_into(obj, vesk_opc_get(&msg),
                                static_cast<const uint8_t *>(vesk_payload_get(&msg)),
                                vesk_payload_size(&msg), callhome_tools::Direction::Request);
    print_json(obj);
    json_object_unref(obj);
}

// Takes messages until `count` notifications (0: no limit) have been seen,
// nothing arrived for `timeout` units (0: no limit) or a stop signal came.
void watch(int32_t h, uint64_t count, uint32_t timeout)
{
    // A lost line ends the watch: nobody reads what would follow.
    while ((count == 0 || g_privacy_seen < count) && output_error() == 0) {
        vesk_msg msg{};
        if (!receive_next(h, &msg, timeout)) {
            break;
        }
        if (call_home_process_msg(&msg) == -1) {
            print_other(msg);
        }
        vesk_drop(h, &msg);
    }
}

} // namespace

int cmd_watch_privacy(int argc, char **argv)
{
    gchar *count_text = nullptr;
    gchar *timeout_text = nullptr;
    OptStrings owned{{}, {&count_text, &timeout_text}};
    const GOptionEntry entries[] = {
        {"count", 'c', 0, G_OPTION_ARG_FILENAME, &count_text,
         "Stop after N notifications (default 0: never)", "N"},
        {"timeout", 't', 0, G_OPTION_ARG_FILENAME, &timeout_text,
         "Stop when nothing arrives for this many transport units (default 0: never)", "UNITS"},
        kOptionEnd,
    };
    Parser p(
        "watch-privacy", "",
        "Subscribes to privacy notifications and prints each value as a JSON line.",
        "Prints {\"event\":\"subscribed\"} once subscribed, then one\n"
        "{\"event\":\"privacy\",\"value\":V} per notification; other messages are\n"
        "printed as {\"event\":\"other\",...} and released. Stops on SIGINT, SIGTERM or SIGHUP\n"
        "too, with status 0; status 3 when --timeout ends it before --count\n"
        "notifications have arrived. Ends with its result line:\n"
        "{\"operation\":\"watch-privacy\",\"notifications\":N,\"ended\":\"count\"|\"timeout\"|"
        "\"signal\"}.");
    p.add(entries);
    if (auto rc = p.parse(argc, argv, 0, 0)) {
        return *rc;
    }
    uint64_t count = 0;
    if (count_text != nullptr) {
        auto v = parse_unsigned(count_text, UINT32_MAX);
        if (!v) {
            return usage("watch-privacy",
                         std::string("--count \"") + count_text + "\" is not a number");
        }
        count = *v;
    }
    std::optional<uint32_t> timeout = parse_units(timeout_text, 0, true);
    if (!timeout) {
        return usage("watch-privacy",
                     std::string("--timeout \"") + timeout_text + "\" is not a number of units");
    }
    catch_stop_signals();
    begin_operation();
    int32_t h = open_session();
    if (h == -1 || call_home_reg_cb_for_privacy(h, print_privacy) == -1) {
        return explain_transport_failure(Output("watch-privacy").obj(), Attempt{});
    }
    print_event("subscribed");
    watch(h, count, *timeout);
    Output out("watch-privacy");
    json_object_set_int_member(out.obj(), "notifications", static_cast<gint64>(g_privacy_seen));
    if (g_stop) {
        json_object_set_string_member(out.obj(), "ended", "signal");
        return kOk;
    }
    if (count != 0 && g_privacy_seen < count) {
        json_object_set_string_member(out.obj(), "ended", "timeout");
        const std::string ms = std::to_string(units_ms(*timeout)) + " ms";
        return explain(out.obj(), "timeout", "nothing arrived within " + ms,
                       std::to_string(g_privacy_seen) + " of " + std::to_string(count) +
                           " privacy notifications arrived; then nothing within " + ms + " (" +
                           std::to_string(*timeout) + " units) on " + runtime_dir() +
                           "; have the service send them (callhome-sim: the \"privacy\" command)",
                       kNoExchange);
    }
    if (count != 0) {
        json_object_set_string_member(out.obj(), "ended", "count");
        return kOk;
    }
    json_object_set_string_member(out.obj(), "ended", "timeout");
    notice("stopped after " + std::to_string(g_privacy_seen) +
           " privacy notifications: nothing arrived for " + std::to_string(units_ms(*timeout)) +
           " ms (--timeout " + std::to_string(*timeout) + ")");
    return kOk;
}

} // namespace callhome_cli
