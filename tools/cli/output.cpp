// The output shared by the `callhome` subcommands.
#include "output.h"

#include <cstdio>
#include <cstring>

#include <glib.h>

#include "callhome_decode.h"
#include "explain.h"
#include "tool_bytes.h"
#include "tool_streams.h"
#include "vesk_local.h"

namespace callhome_cli {

using callhome_tools::Direction;

const char *const kExitStatusHelp =
    "Exit status, the same for every command:\n"
    "  0  success: the service answered status 0, the message was sent, the\n"
    "     payload decoded\n"
    "  1  the service refused: it answered another status (the relay and\n"
    "     turn-on: a code other than 0, named in \"reason\", with a \"remedy\")\n"
    "  2  wrong arguments or unreadable input\n"
    "  3  the exchange failed: no service on the runtime directory, the\n"
    "     directory refused, a payload over the transport's 64 KiB limit, no\n"
    "     reply, request or notification within the time limit, the service\n"
    "     gone (status FF FF FF FF, relay code 14, result 0x403B0001, send\n"
    "     result -1)\n"
    "  4  what arrived cannot be read: a reply too short or malformed\n"
    "     (0x403B0022), a payload given to decode that does not decode\n"
    "  5  the result line could not be written to standard output (a full\n"
    "     disk, a closed pipe): the operation itself may have taken place\n"
    "Every failure is explained in one line on standard error, and in the\n"
    "JSON result as \"cause\" (runtime_dir, no_service, too_large, timeout,\n"
    "peer_gone, malformed_reply, service_busy, transport, bad_reply, refused)\n"
    "and \"error\".";

const char *const kEnvHelp =
    "Environment:\n"
    "  VESK_LOCAL_DIR           runtime directory of the local transport, where\n"
    "                           callhome-sim and its clients meet (default\n"
    "                           $XDG_RUNTIME_DIR/vesk, else /tmp/vesk-UID)\n"
    "  VESK_LOCAL_TIME_UNIT_MS  milliseconds per unit of time (default 1000; the\n"
    "                           library waits 180 units for a reply)";

// Parser ends each command's help with this pointer, so that the long tables appear only in the
// general help.
const char *const kSeeGeneralHelp =
    "Exit status and environment: see \"callhome --help\" (one table for every\n"
    "command).";

int usage(const char *sub, const std::string &msg)
{
    std::fprintf(stderr, "callhome %s: %s\n", sub, callhome_tools::shown_text(msg).c_str());
    return kUsage;
}

namespace {

// The error of the first result line that could not be written; 0: none.
int g_output_error = 0;

} // namespace

void print_json(JsonObject *obj)
{
    std::string line = callhome_tools::to_json_line(obj);
    line.push_back('\n');
    const int error = callhome_tools::write_line(stdout, line);
    if (error != 0 && g_output_error == 0) {
        g_output_error = error;
    }
}

int output_error() { return g_output_error; }

void print_event(const char *event)
{
    JsonObject *obj = json_object_new();
    json_object_set_string_member(obj, "event", event);
    print_json(obj);
    json_object_unref(obj);
}

// The command adds its members to this object while the Output lives; nothing is printed until the
// destructor runs.
Output::Output(const char *operation) : obj_(json_object_new())
{
    json_object_set_string_member(obj_, "operation", operation);
}

// Printing here gives every return path its result line, early failures included. Leaving through
// exit() would skip it for an Output on the stack.
Output::~Output()
{
    print_json(obj_);
    json_object_unref(obj_);
}

// Prints a filled callhome_reply and returns its exit status, explaining
// a failed exchange or a refusal.
int report_reply(JsonObject *obj, const callhome_reply &reply, const Attempt &attempt)
{
    // The status arrives as four bytes, highest first: 00 00 00 05 is 5.
    uint32_t status = callhome_tools::read_be32(reply.status);
    // The text may fill its field with no terminating zero, hence the extra byte.
    char text[sizeof reply.text + 1];
    std::memcpy(text, reply.text, sizeof reply.text);
    text[sizeof reply.text] = '\0';
    json_object_set_int_member(obj, "status", status);
    json_object_set_string_member(obj, "status_hex", callhome_tools::hex32(status).c_str());
    // JSON text must be UTF-8, so invalid bytes are replaced. The result is a new string that each
    // return path below has to free.
    gchar *valid = g_utf8_make_valid(text, -1);
    json_object_set_string_member(obj, "text", valid);
    if (status == 0) {
        g_free(valid);
        return kOk;
    }
    // FF FF FF FF is also what the library leaves when the exchange failed
    // or the reply was too short to hold a status.
    if (status == 0xFFFFFFFFu && (transport_failed() || vesk_local_last_received_size() < 4)) {
        g_free(valid);
        // The 4 is the size of the status field, matching the test above. A complete reply that
        // really carries FF FF FF FF, with no transport failure recorded, goes on to be treated as
        // a refusal.
        return explain_failed_exchange(obj, attempt, 4);
    }
    // Status 5 with the text "busy" reads "status 5", its hexadecimal form in brackets, then ":
    // busy"; an empty text drops the colon as well.
    const std::string shown = "status " + std::to_string(status) + " (" +
                              callhome_tools::hex32(status) + ")" +
                              (*valid != '\0' ? std::string(": ") + valid : std::string());
    g_free(valid);
    return explain_refusal(obj, shown);
}

int report_sent(JsonObject *obj, const Attempt &attempt)
{
    // No reply exists to judge by, so the transport's record alone decides. It covers the time
    // since begin_operation(), which therefore has to be called before sending.
    const bool failed = transport_failed();
    json_object_set_boolean_member(obj, "sent", !failed);
    return failed ? explain_transport_failure(obj, attempt) : kOk;
}

// The payload is read as a request, not as a reply. The decoded object is owned here and released
// once printed.
void print_decoded(uint32_t opcode, const uint8_t *data, size_t len)
{
    JsonObject *obj = callhome_tools::decode_message(opcode, data, len, Direction::Request);
    print_json(obj);
    json_object_unref(obj);
}
} // namespace callhome_cli
