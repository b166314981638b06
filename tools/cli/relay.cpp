// `callhome relay` and `callhome turn-on`: the exchanges at the service's
// client destination, whose results are relay codes.
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include <glib.h>
#include <json-glib/json-glib.h>

#include "callhome.h"
#include "commands.h"
#include "explain.h"
#include "options.h"
#include "output.h"
#include "vesk_local.h"
#include "callhome_decode.h"
#include "tool_bytes.h"

namespace callhome_cli {

namespace {

// "status" and "message": the code and the system's text for it, which the
// result keeps as it is; the text is returned.
std::string set_code(JsonObject *obj, int code)
{
    json_object_set_int_member(obj, "status", code);
    gchar *valid = g_utf8_make_valid(call_home_client_get_error_string(code), -1);
    json_object_set_string_member(obj, "message", valid);
    std::string msg = valid;
    g_free(valid);
    return msg;
}

void *answer_alloc(uint32_t size)
{
    // Never NULL, also for an empty answer: g_malloc(0) would give NULL.
    return g_malloc(size != 0 ? size : 1);
}

// Prints the relay code and its message; the exit status, a failure
// explained. Code 14 is the library's own when no readable reply came (the
// exchange failed, or the reply could not be read); `answered` says that one
// did, so that a 14 is the service's status. A request never sent because
// it is too large has no status at all: the code would claim a failed
// connection that was never tried.
int report_client_code(JsonObject *obj, int code, bool answered, const RelayTexts &texts,
                       const Attempt &attempt, uint32_t min_reply)
{
    if (code == CALL_HOME_CLIENT_ERR_IPC_CONNECT && !answered &&
        (transport_failed() || vesk_local_last_received_size() >= 0)) {
        if (vesk_local_last_failure()->cause == VESK_LOCAL_CAUSE_TOO_LARGE) {
            json_object_set_boolean_member(obj, "sent", FALSE);
        } else {
            set_code(obj, code);
        }
        return explain_failed_exchange(obj, attempt, min_reply);
    }
    const std::string msg = set_code(obj, code);
    if (code == CALL_HOME_CLIENT_OK) {
        return kOk;
    }
    return explain_relay_refusal(obj, code, msg, texts);
}

// Writes the answer data to `path` ("-": standard output); the problem, if any.
std::optional<std::string> write_data(const char *path, const void *data, uint32_t len)
{
    const bool to_stdout = std::string(path) == "-";
    FILE *f = to_stdout ? stdout : std::fopen(path, "wb");
    if (f == nullptr) {
        return std::string("cannot write the answer data to ") + path + ": " + std::strerror(errno);
    }
    const bool ok = (len == 0 || std::fwrite(data, 1, len, f) == len) && std::fflush(f) == 0;
    const int err = errno;
    if (!to_stdout) {
        std::fclose(f);
    }
    if (!ok) {
        return std::string("cannot write the answer data to ") + path + ": " + std::strerror(err);
    }
    return std::nullopt;
}

// The answer data in the result: its length, the text when it is UTF-8,
// and every byte in hex.
void add_data(JsonObject *obj, const void *data, uint32_t len)
{
    json_object_set_int_member(obj, "data_len", len);
    const auto *bytes = static_cast<const uint8_t *>(data);
    if (len != 0 && g_utf8_validate(static_cast<const gchar *>(data), len, nullptr)) {
        json_object_set_string_member(obj, "data_text",
                                      std::string(static_cast<const char *>(data), len).c_str());
    }
    json_object_set_string_member(obj, "data_hex", callhome_tools::hex_string(bytes, len).c_str());
}

} // namespace

int cmd_relay(int argc, char **argv)
{
    gchar *text1 = nullptr;
    gchar *text2 = nullptr;
    gchar *body_file = nullptr;
    gchar *output = nullptr;
    OptStrings owned{{}, {&text1, &text2, &body_file, &output}};
    const GOptionEntry entries[] = {
        {"text1", '1', 0, G_OPTION_ARG_FILENAME, &text1,
         "The client profile whose HTTP destination gets the body (default empty, which "
         "names no profile)",
         "PROFILE"},
        {"text2", '2', 0, G_OPTION_ARG_FILENAME, &text2,
         "The path on that destination, such as /upload (required)", "PATH"},
        {"body-file", 'b', 0, G_OPTION_ARG_FILENAME, &body_file,
         "The body, from a file (default: standard input)", "FILE"},
        {"output", 'o', 0, G_OPTION_ARG_FILENAME, &output,
         "Also write the answer data, unchanged, to FILE (\"-\": standard output, before the "
         "result line)",
         "FILE"},
        kOptionEnd,
    };
    Parser p("relay", "--text2 PATH [--text1 PROFILE]",
             "Relays a client message through the service (call_home_send_client_msg): the\n"
             "service POSTs the body to PATH on the HTTP destination of the client\n"
             "profile PROFILE and hands back the answer.",
             "The message's three texts: text1 names the client profile, text2 is the\n"
             "path on the profile's HTTP destination, and the third is unused: the\n"
             "library always sends the word \"obsolete\" in it (\"text3\" in the\n"
             "simulator's events). The body must not be empty; with the texts and 16\n"
             "bytes of lengths it must fit into the transport's 64 KiB.\n\n"
             "Prints the relay code (\"status\"), the system's message for it, and the\n"
             "answer data (\"data_text\" when it is UTF-8, \"data_hex\" always) as one\n"
             "JSON line. A code other than 0 is also explained in this command's own\n"
             "words: \"reason\" (unknown_profile, path_refused, destination_unreachable,\n"
             "http_status, bad_response, feature_off, ...), \"error\" and \"remedy\".\n"
             "A body too large to send has no code: \"sent\" is false.");
    p.add(entries);
    if (auto rc = p.parse(argc, argv, 0, 0)) {
        return *rc;
    }
    if (text2 == nullptr || *text2 == '\0') {
        return usage("relay", "--text2 is required and must not be empty: give --text2 PATH, "
                              "the path on the profile's HTTP destination (such as /upload)");
    }
    std::vector<uint8_t> body;
    std::string error;
    if (!read_input(body_file, body, &error)) {
        return usage("relay", error);
    }
    if (body.empty()) {
        return usage("relay",
                     "the body is empty: give it on standard input or with --body-file FILE");
    }
    if (body.size() > UINT32_MAX) {
        return usage("relay", "the body is larger than 4 GiB");
    }
    call_home_client_msg msg{text1 != nullptr ? text1 : "", text2, body.data(),
                             static_cast<uint32_t>(body.size())};
    void *data = nullptr;
    uint32_t len = 0;
    Attempt attempt;
    attempt.shorten = "the body";
    attempt.awaited = "answer from the service";
    begin_operation();
    int code = 0;
    {
        WaitNotice waiting("the service's answer", CALLHOME_RECV_TIMEOUT);
        code = call_home_send_client_msg(-1, &msg, &data, &len, answer_alloc);
    }
    std::optional<std::string> problem;
    if (data != nullptr && output != nullptr) {
        problem = write_data(output, data, len);
    }
    Output out("relay");
    // The reply: a status and a length, then the data.
    // The library hands over answer data only from a reply it could read.
    const RelayTexts texts{msg.text1, msg.text2};
    int rc = report_client_code(out.obj(), code, data != nullptr, texts, attempt, 8);
    add_data(out.obj(), data, data != nullptr ? len : 0);
    g_free(data);
    if (problem && rc == kOk) {
        rc = explain(out.obj(), "output", *problem, *problem + "; give --output a writable path",
                     kUsage);
    }
    return rc;
}

int cmd_turn_on(int argc, char **argv)
{
    Parser p("turn-on", "", "Asks the service to turn itself on (call_home_service_turn_on).",
             "Prints the status and the system's message for it; a status other than 0\n"
             "is also explained in this command's own words (\"reason\", \"error\" and\n"
             "\"remedy\").");
    if (auto rc = p.parse(argc, argv, 0, 0)) {
        return *rc;
    }
    Attempt attempt;
    attempt.awaited = "status from the service";
    begin_operation();
    int code = 0;
    {
        WaitNotice waiting("the service's status", CALLHOME_RECV_TIMEOUT);
        code = call_home_service_turn_on(-1);
    }
    Output out("turn-on");
    // A reply that holds the status word is the service's answer.
    return report_client_code(out.obj(), code, vesk_local_last_received_size() >= 4, RelayTexts{},
                              attempt, 4);
}

} // namespace callhome_cli
