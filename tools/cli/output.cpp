// The output shared by the `callhome` subcommands.
#include "output.h"

#include <cstdio>
#include <cstring>

#include <glib.h>

#include "callhome_decode.h"
#include "tool_bytes.h"

namespace callhome_cli {

using callhome_tools::Direction;

const char *const kExitStatusHelp =
    "Exit status: 0 success (status 0, or the message was sent); 1 the service\n"
    "answered with another status (the library's own codes 1 and 2 of the relay\n"
    "too); 2 wrong arguments; 3 the exchange failed: nothing sent, or no reply\n"
    "within the time limit (status FF FF FF FF, relay code 14, result\n"
    "0x403B0001, send result -1); 4 the reply was too short (0x403B0022).";

const char *const kEnvHelp =
    "Environment: VESK_LOCAL_DIR (runtime directory of the local transport),\n"
    "VESK_LOCAL_TIME_UNIT_MS (its unit of time; the library waits 180 units).";

int usage(const char *sub, const std::string &msg)
{
    std::fprintf(stderr, "callhome %s: %s\n", sub, msg.c_str());
    return kUsage;
}

void print_json(JsonObject *obj)
{
    std::string line = callhome_tools::to_json_line(obj);
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

void print_event(const char *event)
{
    JsonObject *obj = json_object_new();
    json_object_set_string_member(obj, "event", event);
    print_json(obj);
    json_object_unref(obj);
}

Output::Output(const char *operation) : obj_(json_object_new())
{
    json_object_set_string_member(obj_, "operation", operation);
}

Output::~Output()
{
    print_json(obj_);
    json_object_unref(obj_);
}

int status_exit(uint32_t status)
{
    if (status == 0) {
        return kOk;
    }
    return status == 0xFFFFFFFFu ? kNoExchange : kRefused;
}

// Prints a filled callhome_reply and returns its exit status.
int report_reply(JsonObject *obj, const callhome_reply &reply)
{
    uint32_t status = callhome_tools::read_be32(reply.status);
    char text[sizeof reply.text + 1];
    std::memcpy(text, reply.text, sizeof reply.text);
    text[sizeof reply.text] = '\0';
    json_object_set_int_member(obj, "status", status);
    json_object_set_string_member(obj, "status_hex", callhome_tools::hex32(status).c_str());
    gchar *valid = g_utf8_make_valid(text, -1);
    json_object_set_string_member(obj, "text", valid);
    g_free(valid);
    return status_exit(status);
}

void print_decoded(uint32_t opcode, const uint8_t *data, size_t len)
{
    JsonObject *obj = callhome_tools::decode_message(opcode, data, len, Direction::Request);
    print_json(obj);
    json_object_unref(obj);
}
} // namespace callhome_cli
