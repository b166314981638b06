// `callhome ag-type`: registering and removing alert-group types.
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include <glib.h>
#include <json-glib/json-glib.h>

#include "callhome.h"
#include "callhome_protocol.h"
#include "commands.h"
#include "explain.h"
#include "options.h"
#include "output.h"
#include "tool_bytes.h"
#include "vesk_local.h"

namespace callhome_cli {

namespace {

// Wording for the explanations below: what to shorten if the message does not fit, and what was
// being waited for.
const Attempt kAgTypeAttempt{"the name", "result from the service"};

// The exit status of a result word, a failure explained.
int result_exit(JsonObject *obj, uint32_t result)
{
    if (result == 0) {
        return kOk;
    }
    // The library's own words also come from the service when it says so;
    // the transport tells which.
    if (result == CALLHOME_ERR_IPC && transport_failed()) {
        return explain_transport_failure(obj, kAgTypeAttempt);
    }
    // The result word takes 4 bytes, so received sizes 0 to 3 mean a reply too short to hold it. A
    // negative size is no reply at all and does not count here.
    if (result == CALLHOME_ERR_BAD_REPLY && vesk_local_last_received_size() >= 0 &&
        vesk_local_last_received_size() < 4) {
        return explain_failed_exchange(obj, kAgTypeAttempt, 4);
    }
    // Reached by the service's own nonzero words, and also by the two library words when the
    // transport does not bear them out.
    return explain_refusal(obj, "the result " + callhome_tools::hex32(result));
}

} // namespace

int cmd_ag_type(int argc, char **argv)
{
    // GLib writes a gboolean, which is an int, through this pointer; a C++ bool would be too small
    // for it.
    gboolean dry_run = FALSE;
    const GOptionEntry entries[] = {
        {"dry-run", 'n', 0, G_OPTION_ARG_NONE, &dry_run,
         "Print the payload, decoded, instead of sending it", nullptr},
        kOptionEnd,
    };
    Parser p("ag-type", "add|delete TYPE [NAME]",
             "Registers or removes an alert-group type and prints the result word.",
             "TYPE is a 32-bit number (0x... allowed); without NAME the name field stays\n"
             "all zero. The result word is the service's, or 0x403B0001 (the exchange\n"
             "failed) or 0x403B0022 (the reply was shorter than 4 bytes). NAME is cut to\n"
             "the 255 characters of its field (with a warning).");
    p.add(entries);
    // A value from parse is the exit status to end with; an empty one means go on. Two or three
    // arguments are accepted, so args()[0] and args()[1] exist below.
    if (auto rc = p.parse(argc, argv, 2, 3)) {
        return *rc;
    }
    const std::string action = p.args()[0];
    if (action != "add" && action != "delete") {
        return usage("ag-type", "the action is \"add\" or \"delete\", not \"" + action + "\"");
    }
    // The bound of UINT32_MAX is what lets the casts to uint32_t below keep the whole value.
    auto type = parse_unsigned(p.args()[1], UINT32_MAX);
    if (!type) {
        return usage("ag-type", std::string("TYPE \"") + p.args()[1] + "\" is not a 32-bit number");
    }
    const char *name = p.args().size() > 2 ? p.args()[2] : nullptr;
    if (name != nullptr) {
        warn_if_cut("the alert-group type name", name, callhome::protocol::kAgNameMax);
    }
    if (dry_run) {
        // A dry run ends here, before any operation begins. The builder allocates the buffer and
        // g_free releases it after printing.
        uint8_t *buf = nullptr;
        uint32_t len = 0;
        callhome_alert_group_type_build_vesk(static_cast<uint32_t>(*type), name, &buf, &len);
        print_decoded(action == "add" ? CALLHOME_OPC_AG_TYPE_ADD : CALLHOME_OPC_AG_TYPE_DELETE, buf,
                      len);
        g_free(buf);
        return kOk;
    }
    uint32_t result = 0;
    begin_operation();
    {
        // The inner block ends the notice as soon as the call returns, before the result is put
        // together.
        WaitNotice waiting("the service's result", CALLHOME_RECV_TIMEOUT);
        if (action == "add") {
            callhome_add_alert_group_type(-1, static_cast<uint32_t>(*type), name, &result);
        } else {
            callhome_delete_alert_group_type(-1, static_cast<uint32_t>(*type), name, &result);
        }
    }
    Output out(action == "add" ? "ag-type add" : "ag-type delete");
    json_object_set_int_member(out.obj(), "result", result);
    json_object_set_string_member(out.obj(), "result_hex", callhome_tools::hex32(result).c_str());
    // result_exit may still add an explanation to the object. The return value is worked out
    // before out is destroyed, so the additions are in place by then.
    return result_exit(out.obj(), result);
}

} // namespace callhome_cli
