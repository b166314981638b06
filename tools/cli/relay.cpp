// `callhome relay` and `callhome turn-on`: the exchanges at the service's
// client destination, whose results are relay codes.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include <glib.h>
#include <json-glib/json-glib.h>

#include "callhome.h"
#include "commands.h"
#include "options.h"
#include "output.h"
#include "callhome_decode.h"

namespace callhome_cli {

namespace {

void *answer_alloc(uint32_t size)
{
    // Never NULL, also for an empty answer: g_malloc(0) would give NULL.
    return g_malloc(size != 0 ? size : 1);
}

int client_exit(int code)
{
    if (code == CALL_HOME_CLIENT_OK) {
        return kOk;
    }
    return code == CALL_HOME_CLIENT_ERR_IPC_CONNECT ? kNoExchange : kRefused;
}

void report_client_code(JsonObject *obj, int code)
{
    json_object_set_int_member(obj, "status", code);
    gchar *msg = g_utf8_make_valid(call_home_client_get_error_string(code), -1);
    json_object_set_string_member(obj, "message", msg);
    g_free(msg);
}

// The answer data to standard output, unchanged (as far as it can be written).
void write_all(const uint8_t *data, uint32_t len)
{
    size_t done = 0;
    while (done < len) {
        ssize_t n = write(STDOUT_FILENO, data + done, len - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        done += static_cast<size_t>(n);
    }
}

// The status line goes to standard error: standard output carries the data.
void print_relay_status(int code, uint32_t len)
{
    JsonObject *obj = json_object_new();
    json_object_set_string_member(obj, "operation", "relay");
    report_client_code(obj, code);
    json_object_set_int_member(obj, "data_len", len);
    std::string line = callhome_tools::to_json_line(obj);
    json_object_unref(obj);
    std::fprintf(stderr, "%s\n", line.c_str());
}

} // namespace

int cmd_relay(int argc, char **argv)
{
    gchar *text1 = nullptr;
    gchar *text2 = nullptr;
    gchar *body_file = nullptr;
    OptStrings owned{{}, {&text1, &text2, &body_file}};
    const GOptionEntry entries[] = {
        {"text1", '1', 0, G_OPTION_ARG_STRING, &text1, "First text (default empty)", "TEXT"},
        {"text2", '2', 0, G_OPTION_ARG_STRING, &text2, "Second text (required, not empty)",
         "TEXT"},
        {"body-file", 'b', 0, G_OPTION_ARG_FILENAME, &body_file,
         "The body, from a file (default: standard input)", "PATH"},
        kOptionEnd,
    };
    Parser p("relay", "", "Relays a client message through the service (call_home_send_client_msg).",
             "The answer data goes to standard output, unchanged; the status and its\n"
             "message go to standard error as one JSON line. The body must not be empty.");
    p.add(entries);
    if (auto rc = p.parse(argc, argv, 0, 0)) {
        return *rc;
    }
    if (text2 == nullptr || *text2 == '\0') {
        return usage("relay", "--text2 is required and must not be empty");
    }
    std::vector<uint8_t> body;
    std::string error;
    if (!read_input(body_file, body, &error)) {
        return usage("relay", error);
    }
    if (body.empty()) {
        return usage("relay", "the body is empty");
    }
    if (body.size() > UINT32_MAX) {
        return usage("relay", "the body is larger than 4 GiB");
    }
    call_home_client_msg msg{text1 != nullptr ? text1 : "", text2, body.data(),
                             static_cast<uint32_t>(body.size())};
    void *data = nullptr;
    uint32_t len = 0;
    int code = call_home_send_client_msg(-1, &msg, &data, &len, answer_alloc);
    if (data != nullptr) {
        write_all(static_cast<const uint8_t *>(data), len);
        g_free(data);
    }
    print_relay_status(code, len);
    return client_exit(code);
}

int cmd_turn_on(int argc, char **argv)
{
    Parser p("turn-on", "", "Asks the service to turn itself on (call_home_service_turn_on).",
             "Prints the status and its message.");
    if (auto rc = p.parse(argc, argv, 0, 0)) {
        return *rc;
    }
    int code = call_home_service_turn_on(-1);
    Output out("turn-on");
    report_client_code(out.obj(), code);
    return client_exit(code);
}


} // namespace callhome_cli
