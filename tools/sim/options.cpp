// The command line of callhome-sim: its options, their ranges and --help.
#include "options.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <glib.h>

#include "answers.h"
#include "callhome_decode.h"
#include "events.h"
#include "http_client.h"
#include "service_state.h"
#include "tool_help.h"
#include "vesk_local.h"

#ifndef CALLHOME_VERSION
// Printed by --version when the build defines no version.
#define CALLHOME_VERSION "unknown"
#endif

namespace callhome_sim {

namespace {

using callhome_tools::kOptionEnd;

// A client message's answer is its status and length words, then the data,
// in one payload of at most the transport's limit.
constexpr size_t kMaxAnswerData = VESK_LOCAL_MAX_PAYLOAD - 8;
// The --answer-file help states the limit.
static_assert(kMaxAnswerData == 65528);

// `size` is empty where only "more than the limit" is known.
std::string too_large(const char *what, const std::string &size)
{
    // For a size of "70000" the text begins "--answer-data holds 70000 bytes, more than the 65528
    // bytes of answer data"; for an empty size it begins "--answer-file holds more than the 65528
    // bytes".
    return std::string(what) + " holds " +
           (size.empty() ? "more than the" : size + " bytes, more than the") + " " +
           std::to_string(kMaxAnswerData) +
           " bytes of answer data a client reply can carry (the transport's payload limit is " +
           std::to_string(VESK_LOCAL_MAX_PAYLOAD) + " bytes); give a smaller one";
}

// Reads the answer data from a file; the problem, empty when none. At most
// one byte past the limit is read, whatever the file is (a device or a pipe
// may never end).
std::string read_answer_file(const char *path, std::vector<uint8_t> &out)
{
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return std::string("cannot read --answer-file ") + path + ": " + std::strerror(errno);
    }
    struct stat st {};
    // A regular file states its size, so an oversized one is refused unread and with its exact
    // size. For a pipe or a device st_size does not tell how much will come, so those are left to
    // the loop below, as is a file whose fstat fails.
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
        static_cast<uint64_t>(st.st_size) > kMaxAnswerData) {
        close(fd);
        return too_large("--answer-file", std::to_string(st.st_size));
    }
    // The extra byte tells "exactly full" from "too much": 65528 bytes leave len at the limit and
    // pass, while a 65529th takes it past the limit.
    out.resize(kMaxAnswerData + 1);
    size_t len = 0;
    // A read may deliver less than was asked for, as pipes do, so each round continues behind what
    // is already there, until the data ends or the buffer is full.
    while (len < out.size()) {
        const ssize_t n = read(fd, out.data() + len, out.size() - len);
        if (n < 0 && errno == EINTR) {
            // A signal that arrived before any byte was read is no failure; the read is repeated.
            continue;
        }
        if (n < 0) {
            // close may overwrite errno, so the cause is kept first.
            const int e = errno;
            close(fd);
            return std::string("cannot read --answer-file ") + path + ": " + std::strerror(e);
        }
        if (n == 0) {
            break;
        }
        len += static_cast<size_t>(n);
    }
    close(fd);
    // Shrinks the buffer to what was read. With too much data it still holds 65529 bytes, so the
    // caller has to look at the returned problem before using it.
    out.resize(len);
    return len > kMaxAnswerData ? too_large("--answer-file", "") : std::string();
}

constexpr const char *kDescription =
    "Serves the call-home service's three destinations on the local transport\n"
    "(no-reply 0xFE000001/0x42, client relay 0xFE000000/0x58D, service\n"
    "0xFE000000/0) and prints one JSON line per event on standard output:\n"
    "  ready         once all three destinations are served\n"
    "  received      a message: time, sender, destination, token, opcode and\n"
    "                name, the payload decoded field by field (or \"error\"),\n"
    "                \"hex\", and \"answer\": the reply sent (decoded) or null\n"
    "  answered      a late answer going out\n"
    "  unreachable   a message not delivered to a peer whose queue stayed full\n"
    "                (or that is gone): \"peer\", \"opcode\", \"removed\"\n"
    "  relay         a relay of the service model ended: token, profile, path,\n"
    "                url (null before a request), http_status (null without a\n"
    "                response), elapsed_ms, result and its message, cause (null\n"
    "                on success), and the answer sent\n"
    "  state         the service state, on the \"state\" command\n"
    "  exit          the simulator ends on an exit fault: cause, opcode, token,\n"
    "                status (3)\n"
    "  privacy_sent, request_sent, set, stats, error, stopped\n"
    "ready, stats and state carry \"service\": feature_on, contact_email,\n"
    "profiles [{name, destination}], client_transport_on, config_ready,\n"
    "serv_info [{name, pairs}], ag_types [{type, name}]; and relays_in_flight.\n"
    "stats and stopped count \"dropped_events\": lines left out because the\n"
    "reader of standard output fell behind. Lines wait for a slow reader in a\n"
    "queue of 4 MiB and serving goes on; beyond it the oldest \"received\"\n"
    "lines are dropped. On stopping, what is left is written while the reader\n"
    "takes it (up to 2 s; 200 ms without progress ends it). With\n"
    "--no-received-events no \"received\" line is printed.\n"
    "\n"
    "Answers: a request gets its reply only at its own destination:\n"
    "@ANSWERS@"
    "Nothing at the no-reply destination is ever answered. What is scripted\n"
    "for an opcode (--status, --text, --answer-data/--answer-file for\n"
    "CLIENT_MSG, a mode other than normal) answers it as scripted, texts\n"
    "defaulting to \"OK\", and leaves the service state alone. Otherwise the\n"
    "service state answers:\n"
    "  ALERT             status 0, \"OK\"\n"
    "  SERV_INFO_UPDATE  remembers the service information by name (pairs\n"
    "                    replaced), status 0 \"OK\"; 1 for a payload that does\n"
    "                    not decode or past 4096 records\n"
    "  SERV_INFO_DELETE  forgets it, status 0 \"OK\"; status 1 when no service\n"
    "                    information of that name is registered\n"
    "  AG_TYPE_ADD       remembers the type by number and name, result 0 (also\n"
    "                    again); 1 past 4096 types or for a wrong payload\n"
    "  AG_TYPE_DELETE    forgets it, result 0; 1 when it is not registered\n"
    "  SERVICE_TURN_ON   turns the feature on, status 0 (also when it is on)\n"
    "  CLEAR_CONFIG      (no reply) back to the start state, nothing registered\n"
    "  CLIENT_MSG        the relay: the first text names the profile, the\n"
    "                    second is the path joined to its destination, the\n"
    "                    third is unused (the library always sends the word\n"
    "                    \"obsolete\" in it, shown as \"text3\"), and\n"
    "                    the body goes out as an HTTP POST of the type\n"
    "                    application/octet-stream; the answer is a result\n"
    "                    code and answer data, from the first step that fails:\n"
    "     3  the feature is off\n"
    "     4  no contact e-mail is set\n"
    "     8  the client message does not decode\n"
    "     5  no such profile, or it has no destination\n"
    "    12  the transport for client data is off\n"
    "    13  the configuration is not ready\n"
    "     7  the destination is not an http or https URL with a host\n"
    "     8  the path does not begin with \"/\", holds a \".\" or \"..\" segment\n"
    "        (also %-escaped), a \"#\" or a character a URL cannot carry\n"
    "     9  not sent: connection refused, name not resolved, TLS failure, no\n"
    "        answer, no complete response within --http-timeout-ms, more\n"
    "        than 64 relays in flight, or the simulator stopped first\n"
    "    10  the response body is larger than 65528 bytes, or was cut off\n"
    "    11  HTTP status other than 2xx (redirects are not followed); the\n"
    "        body is the answer data\n"
    "     0  HTTP status 2xx; the body is the answer data\n"
    "The path is appended to the destination's path without its trailing \"/\";\n"
    "a query in the path follows the destination's, joined with \"&\"; scheme,\n"
    "host and port are always the destination's. HTTPS is verified against the\n"
    "system's certificate authorities, or only against those of --ca-file. No\n"
    "proxy is used. The simulator goes on serving while relays are in flight;\n"
    "passwords in destinations are never printed (\"***\" stands for them, also\n"
    "in a destination that is not a valid URL).\n"
    "\n"
    "Modes (--mode MODE for all opcodes, --mode OPCODE=MODE for one):\n"
    "  normal   answer as configured\n"
    "  silent   never answer\n"
    "  late     answer after --delay-ms\n"
    "  short    answer with only the first --short-bytes bytes\n"
    "  garbage  answer with --garbage-bytes pseudo-random bytes (--seed)\n"
    "  lie      status reply: text without terminator; client reply: a length\n"
    "           1000 bytes larger than the data (4-byte replies: as normal)\n"
    "\n"
    "Fault plan (--fault OPCODE=FAULT[:COUNT], repeatable, in the order given;\n"
    "the command \"fault OPCODE FAULT [COUNT]\" appends while running): each\n"
    "opcode has a queue of faults. Every message of the opcode that arrives\n"
    "takes the first fault of its queue, which serves COUNT messages (default\n"
    "1); once the queue is empty the opcode is answered as configured again.\n"
    "FAULT is one of:\n"
    "  MODE               an answer mode above, for this message (normal:\n"
    "                     answered as configured)\n"
    "  status=N[,text=T]  status N, and text T (else the configured text), in\n"
    "                     place of the reply's; a text only where the reply\n"
    "                     has one (ALERT, SERV_INFO_UPDATE, SERV_INFO_DELETE)\n"
    "  result=N[,data=T]  CLIENT_MSG only: result code N and answer data T\n"
    "                     (default none), nothing relayed\n"
    "  exit               the simulator ends at once without answering, as a\n"
    "                     crashed service would: an \"exit\" event instead of\n"
    "                     \"stopped\", exit status 3, its sockets removed\n"
    "COUNT is a trailing \":N\" (option) or \" N\" (command); a text that itself\n"
    "ends so needs an explicit count (\":1\"). A faulted message leaves the\n"
    "service state alone. \"received\" names the fault the message took\n"
    "(\"fault\", null for none); ready, stats and state carry \"faults\":\n"
    "{OPCODE: [{fault, left}]}, what is left of each queue (of a queue longer\n"
    "than 16, the first 16 and then {more, left}: the entries not listed and\n"
    "the messages they serve). The plan keeps at most 1024 faults per opcode\n"
    "and 1 MiB in all (each fault counting its bytes plus 64); a fault beyond\n"
    "either is refused naming the bound. The first alert unanswered, the\n"
    "retry answered:\n"
    "  callhome-sim --fault ALERT=silent\n"
    "or, while running: fault ALERT silent\n"
    "\n"
    "Commands, one per line on standard input:\n"
    "  privacy [VALUE]      privacy notification to every subscribed session\n"
    "                       (VALUE defaults to --privacy-value)\n"
    "  request [OPCODE]     an empty alert request to every session subscribed\n"
    "                       to OPCODE (default ALERT); answers arrive as opcode 0\n"
    "  mode [OPCODE=]MODE   the answer mode from now on, as --mode\n"
    "  status OPCODE=N      the status answered to an opcode, as --status\n"
    "  text OPCODE=TEXT     the status text answered to an opcode, as --text\n"
    "  fault OPCODE FAULT [COUNT]\n"
    "                       append to an opcode's fault plan\n"
    "  fault OPCODE clear   empty an opcode's fault plan\n"
    "  feature on|off       the call-home feature\n"
    "  client-transport on|off\n"
    "                       the transport for client data\n"
    "  config-ready yes|no  whether the configuration is ready\n"
    "  contact-email ADDR   the contact e-mail address\n"
    "  no-contact-email     no contact e-mail address\n"
    "  profile NAME=URL     a client profile and its HTTP destination\n"
    "  no-profile NAME      no client profile NAME\n"
    "  state                the service state\n"
    "  stats                counters so far, and the service state\n"
    "  quit                 stop, as on SIGINT, SIGTERM or SIGHUP\n"
    "The commands feature to no-profile change the service state until the next\n"
    "CLEAR_CONFIG, which returns to the options' state.\n"
    "SIGUSR1 sends a privacy notification with --privacy-value. End of input\n"
    "only stops the reading of commands, unless --stop-on-eof is given: then it\n"
    "stops the simulator as \"quit\" does, and so does the end of the process\n"
    "that started it (a parent-death SIGTERM, on Linux). OPCODE is a number\n"
    "(0x... allowed) or one of these names:\n"
    "@OPCODES@"
    "\n"
    "Environment:\n"
    "  VESK_LOCAL_DIR           runtime directory, where the simulator and its\n"
    "                           clients meet (default $XDG_RUNTIME_DIR/vesk, else\n"
    "                           /tmp/vesk-UID)\n"
    "  VESK_LOCAL_TIME_UNIT_MS  milliseconds per unit of time (default 1000)\n"
    "\n"
    "Exit status: 0 after a clean stop, 1 when the destinations cannot be\n"
    "served or an event could not be written to standard output (the reason\n"
    "on standard error), 2 for wrong arguments, 3 after an exit fault.";

int usage_error(const std::string &msg)
{
    say(msg);
    return 2;
}

// Marks a numeric option that was not given.
constexpr gint64 kUnset = INT64_MIN;

// The options as GLib stores them; what it allocated is freed with them.
struct RawOptions {
    gchar **modes = nullptr;
    gchar **statuses = nullptr;
    gchar **texts = nullptr;
    gchar **faults = nullptr;
    gchar *answer_data = nullptr;
    gchar *answer_file = nullptr;
    gint64 delay_ms = kUnset;
    gint64 short_bytes = 2;
    gint64 garbage_bytes = 16;
    gint64 seed = 1;
    gint64 privacy_value = 0;
    gboolean version = FALSE;
    gchar *feature = nullptr;
    gchar *contact_email = nullptr;
    gboolean no_contact_email = FALSE;
    gchar **profiles = nullptr;
    gchar *client_transport = nullptr;
    gchar *config_ready = nullptr;
    gint64 http_timeout_ms = kUnset;
    gchar *ca_file = nullptr;
    gboolean stop_on_eof = FALSE;
    gboolean remove_runtime_dir = FALSE;
    gboolean no_received_events = FALSE;

    RawOptions() = default;
    // A copy would hold the same pointers, and the two destructors would free them twice.
    RawOptions(const RawOptions &) = delete;
    RawOptions &operator=(const RawOptions &) = delete;
    ~RawOptions()
    {
        // g_strfreev and g_free accept null, so options that were not given need no test.
        g_strfreev(modes);
        g_strfreev(statuses);
        g_strfreev(texts);
        g_strfreev(faults);
        g_free(answer_data);
        g_free(answer_file);
        g_free(feature);
        g_free(contact_email);
        g_strfreev(profiles);
        g_free(client_transport);
        g_free(config_ready);
        g_free(ca_file);
    }
};

// Parses the command line into `raw`; the problem, empty when none.
std::string parse_command_line(int argc, char **argv, RawOptions &raw)
{
    const GOptionEntry entries[] = {
        {"mode", 'm', 0, G_OPTION_ARG_FILENAME_ARRAY, &raw.modes,
         "Answer mode, for all or one opcode", "[OPCODE=]MODE"},
        {"status", 's', 0, G_OPTION_ARG_FILENAME_ARRAY, &raw.statuses,
         "Status answered to an opcode", "OPCODE=N"},
        {"text", 't', 0, G_OPTION_ARG_FILENAME_ARRAY, &raw.texts,
         "Status text answered to an opcode", "OPCODE=TEXT"},
        {"fault", 0, 0, G_OPTION_ARG_FILENAME_ARRAY, &raw.faults,
         "A fault for the next COUNT messages of an opcode (default 1), repeatable, in order",
         "OPCODE=FAULT[:COUNT]"},
        {"answer-data", 'd', 0, G_OPTION_ARG_FILENAME, &raw.answer_data,
         "Answer data of client messages", "TEXT"},
        {"answer-file", 'f', 0, G_OPTION_ARG_FILENAME, &raw.answer_file,
         "Answer data of client messages, from a file of at most 65528 bytes", "PATH"},
        {"delay-ms", 0, 0, G_OPTION_ARG_INT64, &raw.delay_ms,
         "Delay of late answers, 0 to 86400000 (default: 200 transport units, past the "
         "library's limit)",
         "MS"},
        {"short-bytes", 0, 0, G_OPTION_ARG_INT64, &raw.short_bytes,
         "Length of short answers, 0 to 65536 (default 2)", "N"},
        {"garbage-bytes", 0, 0, G_OPTION_ARG_INT64, &raw.garbage_bytes,
         "Length of garbage answers, 0 to 65536 (default 16)", "N"},
        {"seed", 0, 0, G_OPTION_ARG_INT64, &raw.seed,
         "Seed of garbage answers, 0 to 4294967295 (default 1)", "N"},
        {"privacy-value", 'p', 0, G_OPTION_ARG_INT64, &raw.privacy_value,
         "Value sent on SIGUSR1 and by a bare \"privacy\", 0 to 65535 (default 0)", "N"},
        {"version", 'V', 0, G_OPTION_ARG_NONE, &raw.version, "Print the version and stop", nullptr},
        {"feature", 0, 0, G_OPTION_ARG_FILENAME, &raw.feature,
         "The call-home feature at the start (default on)", "on|off"},
        {"contact-email", 0, 0, G_OPTION_ARG_FILENAME, &raw.contact_email,
         "The contact e-mail address (default admin@localhost)", "ADDR"},
        {"no-contact-email", 0, 0, G_OPTION_ARG_NONE, &raw.no_contact_email,
         "Start without a contact e-mail address", nullptr},
        {"profile", 0, 0, G_OPTION_ARG_FILENAME_ARRAY, &raw.profiles,
         "A client profile and its HTTP destination (empty: none), repeatable", "NAME=URL"},
        {"client-transport", 0, 0, G_OPTION_ARG_FILENAME, &raw.client_transport,
         "The transport for client data at the start (default on)", "on|off"},
        {"config-ready", 0, 0, G_OPTION_ARG_FILENAME, &raw.config_ready,
         "Whether the configuration is ready at the start (default yes)", "yes|no"},
        {"http-timeout-ms", 0, 0, G_OPTION_ARG_INT64, &raw.http_timeout_ms,
         "Time limit of a relay's HTTP request, below the library's 180 transport units "
         "(default 30000, or 150 units where that is less)",
         "MS"},
        {"ca-file", 0, 0, G_OPTION_ARG_FILENAME, &raw.ca_file,
         "Verify HTTPS destinations against the certificate authorities in this PEM file "
         "only (default: the system's)",
         "PATH"},
        {"stop-on-eof", 0, 0, G_OPTION_ARG_NONE, &raw.stop_on_eof,
         "Stop, as on \"quit\", at the end of standard input, and (on Linux) when the "
         "process that started the simulator ends",
         nullptr},
        {"remove-runtime-dir", 0, 0, G_OPTION_ARG_NONE, &raw.remove_runtime_dir,
         "On stopping, remove the runtime directory too once nothing else is left in it "
         "(for a directory made for this simulator alone)",
         nullptr},
        {"no-received-events", 0, 0, G_OPTION_ARG_NONE, &raw.no_received_events,
         "Leave out the \"received\" event of each message (for load runs; the counters "
         "still count them)",
         nullptr},
        kOptionEnd,
    };
    GOptionContext *ctx = g_option_context_new(nullptr);
    g_option_context_set_summary(ctx, "Stands in for the call-home service: serves its three "
                                      "destinations on the local\ntransport and answers as told.");
    // The help of its own, with a synopsis for GLib's usage line.
    gboolean help = FALSE;
    const GOptionEntry help_entries[] = {callhome_tools::help_entry(&help), kOptionEnd};
    g_option_context_set_help_enabled(ctx, FALSE);
    g_option_context_add_main_entries(ctx, help_entries, nullptr);
    std::string description = kDescription;
    const std::string marker = "@OPCODES@";
    description.replace(description.find(marker), marker.size(),
                        callhome_tools::opcode_names_help("  "));
    const std::string answers = "@ANSWERS@";
    description.replace(description.find(answers), answers.size(), answers_help("  "));
    g_option_context_set_description(ctx, description.c_str());
    g_option_context_add_main_entries(ctx, entries, nullptr);
    GError *err = nullptr;
    bool parsed = g_option_context_parse(ctx, &argc, &argv, &err);
    if (parsed && help) {
        // As GLib's own --help does: the help, then the end of the process.
        std::fputs(callhome_tools::help_text(ctx, "callhome-sim [OPTION]...").c_str(), stdout);
        std::fflush(stdout);
        g_option_context_free(ctx);
        std::exit(0);
    }
    g_option_context_free(ctx);
    if (!parsed) {
        std::string problem = callhome_tools::option_error_text(err) + "; see callhome-sim --help";
        g_error_free(err);
        return problem;
    }
    if (argc > 1) {
        return std::string("unexpected argument \"") + argv[1] +
               "\" (callhome-sim takes options only); see callhome-sim --help";
    }
    return {};
}

// The options that must not go together or out of range; empty when none.
std::string check_ranges(const RawOptions &raw)
{
    if (raw.answer_data != nullptr && raw.answer_file != nullptr) {
        return "give --answer-data or --answer-file, not both";
    }
    struct Range {
        const char *option;
        gint64 value;
        gint64 max;
        const char *unit;
    };
    // The bounds also matter to the casts in read_options: a privacy value of 65536 would become 0
    // as a uint16_t, so it is refused here. --http-timeout-ms is not in the table because its
    // bound depends on the time unit; apply_service tests it.
    const Range ranges[] = {
        {"--delay-ms", raw.delay_ms, 86400000, " (milliseconds, at most a day)"},
        {"--short-bytes", raw.short_bytes, 65536, " (bytes, the transport's payload limit)"},
        {"--garbage-bytes", raw.garbage_bytes, 65536, " (bytes, the transport's payload limit)"},
        {"--seed", raw.seed, UINT32_MAX, ""},
        {"--privacy-value", raw.privacy_value, UINT16_MAX, " (a 16-bit value)"},
    };
    for (const Range &r : ranges) {
        // kUnset is INT64_MIN and so negative; it has to be let through before the range test.
        // Both ends of a range are allowed: --seed 4294967295 passes, 4294967296 does not.
        if (r.value != kUnset && (r.value < 0 || r.value > r.max)) {
            return std::string(r.option) + " " + std::to_string(r.value) +
                   " is out of its range, 0 to " + std::to_string(r.max) + r.unit;
        }
    }
    return {};
}

// Applies every setting of a list (the first wrong one ends it).
std::string apply_all(Config &cfg, gchar **settings,
                      std::optional<std::string> (*set)(Config &, const std::string &))
{
    // A null list is an option that was not given. Settings ahead of the wrong one stay applied to
    // cfg, so after a problem cfg is not fit for serving.
    for (gchar **p = settings; p != nullptr && *p != nullptr; ++p) {
        if (auto e = set(cfg, *p)) {
            return *e;
        }
    }
    return {};
}

// The per-opcode settings and the answer data; the problem, empty when none.
std::string apply_settings(const RawOptions &raw, Config &cfg)
{
    // The steps run in this fixed order, whatever the order on the command line, and the first
    // problem keeps the later steps from running, so one problem is reported at a time.
    std::string problem = apply_all(cfg, raw.modes, set_mode);
    if (problem.empty()) {
        problem = apply_all(cfg, raw.statuses, set_status);
    }
    if (problem.empty()) {
        problem = apply_all(cfg, raw.texts, set_text);
    }
    // add_fault_option takes the plan and not the whole Config, so apply_all does not fit. The
    // list is walked in the order given, because the faults of one opcode are queued in that
    // order.
    for (gchar **p = raw.faults; problem.empty() && p != nullptr && *p != nullptr; ++p) {
        if (auto e = add_fault_option(cfg.faults, *p)) {
            problem = *e;
        }
    }
    // The text is taken without its terminating zero, so an empty --answer-data gives no bytes at
    // all.
    if (problem.empty() && raw.answer_data != nullptr) {
        cfg.answer_data.assign(raw.answer_data, raw.answer_data + std::strlen(raw.answer_data));
        if (cfg.answer_data.size() > kMaxAnswerData) {
            problem = too_large("--answer-data", std::to_string(cfg.answer_data.size()));
        }
    }
    // Kept apart from the data itself: an empty text or an empty file adds no bytes, yet the
    // option still counts as given.
    cfg.answer_data_given = raw.answer_data != nullptr || raw.answer_file != nullptr;
    if (problem.empty() && raw.answer_file != nullptr) {
        problem = read_answer_file(raw.answer_file, cfg.answer_data);
    }
    return problem;
}

// One on/off (or yes/no) option.
std::string read_switch(const char *option, const gchar *value, const char *choices, bool *out)
{
    // Without the option *out keeps the value it had, which is how the default of the service
    // settings survives.
    if (value == nullptr) {
        return {};
    }
    std::optional<bool> v = parse_switch(value);
    // This tests whether the word was understood, not what it means: "off" gives an optional that
    // holds false and has to pass.
    if (!v) {
        return std::string(option) + " takes " + choices + ", not \"" + value + "\"";
    }
    *out = *v;
    return {};
}

// The service state to start with and the relay's HTTP settings; the
// problem, empty when none.
std::string apply_service(const RawOptions &raw, Config &cfg)
{
    // A reference, so the switches, address and profiles below go straight into cfg.
    ServiceSettings &svc = cfg.service;
    std::string problem = read_switch("--feature", raw.feature, "on or off", &svc.feature_on);
    if (problem.empty()) {
        problem = read_switch("--client-transport", raw.client_transport, "on or off",
                              &svc.client_transport_on);
    }
    if (problem.empty()) {
        problem = read_switch("--config-ready", raw.config_ready, "yes or no", &svc.config_ready);
    }
    if (!problem.empty()) {
        return problem;
    }
    // Without this test the branches below would let the address win and drop --no-contact-email
    // silently.
    if (raw.contact_email != nullptr && raw.no_contact_email) {
        return "give --contact-email or --no-contact-email, not both";
    }
    if (raw.contact_email != nullptr) {
        if (*raw.contact_email == '\0') {
            return "--contact-email takes an address; --no-contact-email starts without one";
        }
        svc.contact_email = raw.contact_email;
    } else if (raw.no_contact_email) {
        // An empty optional, not an empty string, stands for having no address; this also takes
        // away a default address.
        svc.contact_email.reset();
    }
    for (gchar **p = raw.profiles; p != nullptr && *p != nullptr; ++p) {
        if (auto e = add_profile(svc, *p)) {
            return "--profile: " + *e;
        }
    }
    // The client gives up after 180 units; the HTTP side must end before.
    const int64_t unit = static_cast<int64_t>(vesk_local_time_unit_ms());
    // With a unit of 1000 ms the limit is 180000 and the largest value taken is 179999; with a
    // unit of 10 ms they are 1800 and 1799.
    const int64_t limit = 180 * unit;
    if (raw.http_timeout_ms != kUnset &&
        (raw.http_timeout_ms < 1 || raw.http_timeout_ms >= limit)) {
        return "--http-timeout-ms " + std::to_string(raw.http_timeout_ms) +
               " is out of its range, 1 to " + std::to_string(limit - 1) +
               " (milliseconds, below the library's reply limit of 180 transport units of " +
               std::to_string(unit) + " ms; VESK_LOCAL_TIME_UNIT_MS sets the unit)";
    }
    // With a unit of 1000 ms, 150 units are 150000 ms, so 30000 applies. With a unit of 100 ms
    // they are 15000 ms, which applies instead and stays below the limit of 18000, where a fixed
    // 30000 would not.
    cfg.http.timeout_ms =
        raw.http_timeout_ms != kUnset ? raw.http_timeout_ms : std::min<int64_t>(30000, 150 * unit);
    // The same bound as for scripted answer data, so a response body that passes fits into one
    // reply behind the two words: 65528 + 8 = 65536.
    cfg.http.max_body = kMaxAnswerData;
    if (raw.ca_file != nullptr) {
        cfg.http.ca_file = raw.ca_file;
        std::string error;
        // A trial client that is dropped at once. It loads the file just as a client for the relay
        // would, so an unusable file ends the start as a usage error instead of showing up later.
        // Nothing is in flight, so its destructor does not wait.
        if (!HttpClient::create(cfg.http, &error)) {
            return error;
        }
    }
    return {};
}

} // namespace

std::optional<int> read_options(int argc, char **argv, Config &cfg)
{
    RawOptions raw;
    std::string problem = parse_command_line(argc, argv, raw);
    if (problem.empty() && raw.version) {
        std::printf("callhome-sim (libcallhome) %s\n", CALLHOME_VERSION);
        return 0;
    }
    if (problem.empty()) {
        problem = check_ranges(raw);
    }
    if (problem.empty()) {
        problem = apply_settings(raw, cfg);
    }
    if (problem.empty()) {
        problem = apply_service(raw, cfg);
    }
    // The default delay lies past the library's limit of 180 units.
    cfg.delay_ms = raw.delay_ms != kUnset ? raw.delay_ms
                                          : 200 * static_cast<int64_t>(vesk_local_time_unit_ms());
    cfg.short_bytes = static_cast<uint32_t>(raw.short_bytes);
    cfg.garbage_bytes = static_cast<uint32_t>(raw.garbage_bytes);
    cfg.seed = static_cast<uint64_t>(raw.seed);
    cfg.privacy_value = static_cast<uint16_t>(raw.privacy_value);
    cfg.stop_on_eof = raw.stop_on_eof != FALSE;
    cfg.remove_runtime_dir = raw.remove_runtime_dir != FALSE;
    cfg.received_events = raw.no_received_events == FALSE;
    if (!problem.empty()) {
        return usage_error(problem);
    }
    return std::nullopt;
}

} // namespace callhome_sim
