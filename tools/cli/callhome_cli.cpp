// callhome: a thin command-line front end over libcallhome, one subcommand
// per operation, for scripts and operators.
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <glib.h>
#include <json-glib/json-glib.h>

#include "callhome.h"
#include "callhome_decode.h"
#include "vesk.h"

namespace {

// The terminating entry of an option table (GLib's macro is C-only).
constexpr GOptionEntry kOptionEnd = {nullptr, 0, 0, G_OPTION_ARG_NONE, nullptr, nullptr, nullptr};

using callhome_tools::Direction;

// Exit statuses, shared by every subcommand.
enum Exit : int {
    kOk = 0,          // the operation succeeded (service status 0, message sent)
    // cmd_decode returns this value too, when the payload does not decode. Scripts therefore have
    // to read status 1 together with the subcommand they ran.
    kRefused = 1,     // the service (or the library) answered with another status
    // Also the status for input that cannot be read: cmd_relay and cmd_decode pass a failure of
    // read_input through usage().
    kUsage = 2,       // wrong arguments
    kNoExchange = 3,  // nothing could be sent, or no reply came in time
    kBadReply = 4,    // the reply was too short to read
};

// Parser appends this text to the --help of each subcommand and print_usage shows it in the
// general help, so it has to stay in step with Exit, status_exit and client_exit.
constexpr const char *kExitStatusHelp =
    "Exit status: 0 success (status 0, or the message was sent); 1 the service\n"
    "answered with another status (the library's own codes 1 and 2 of the relay\n"
    "too); 2 wrong arguments; 3 the exchange failed: nothing sent, or no reply\n"
    "within the time limit (status FF FF FF FF, relay code 14, result\n"
    "0x403B0001, send result -1); 4 the reply was too short (0x403B0022).";

// Shown after kExitStatusHelp in both places, by Parser and by print_usage.
constexpr const char *kEnvHelp =
    "Environment: VESK_LOCAL_DIR (runtime directory of the local transport),\n"
    "VESK_LOCAL_TIME_UNIT_MS (its unit of time; the library waits 180 units).";

// Writes to standard error, which keeps standard output free for JSON or answer data, and returns
// kUsage so that a caller can report and leave in one statement: return usage(...).
int usage(const char *sub, const std::string &msg)
{
    std::fprintf(stderr, "callhome %s: %s\n", sub, msg.c_str());
    return kUsage;
}

// Borrows obj: the caller keeps its reference and has to release it afterwards.
void print_json(JsonObject *obj)
{
    std::string line = callhome_tools::to_json_line(obj);
    std::printf("%s\n", line.c_str());
    // Standard output is fully buffered when it is a pipe. Without the flush, a script reading
    // from watch-privacy or answer-request would not see an event until the buffer filled or the
    // process ended.
    std::fflush(stdout);
}

// A JSON object printed as one line when it goes out of scope.
class Output {
public:
    // The constructor takes the one reference that the destructor releases. The "operation" member
    // is set first, so it leads the printed line.
    explicit Output(const char *operation) : obj_(json_object_new())
    {
        json_object_set_string_member(obj_, "operation", operation);
    }
    // A copy would share obj_, and the line would then be printed twice and the object released
    // twice.
    Output(const Output &) = delete;
    Output &operator=(const Output &) = delete;
    // Printing happens here, so whatever a command adds up to the end of the scope is in the line.
    // In a statement such as "return r == -1 ? kNoExchange : kOk;" the exit status is computed
    // first and the line is printed after it, on the way out.
    ~Output()
    {
        print_json(obj_);
        json_object_unref(obj_);
    }
    // The pointer is borrowed. Callers add members through it but must not unref it, and it is
    // invalid once the Output is gone.
    JsonObject *obj() const { return obj_; }

private:
    JsonObject *obj_;
};

// Fixed width, zero-padded: 258 gives "0x00000102".
std::string hex32(uint32_t v)
{
    // Room for "0x", eight digits and the terminating null: 2 + 8 + 1 = 11.
    char buf[11];
    std::snprintf(buf, sizeof buf, "0x%08x", v);
    return buf;
}

// Reads four bytes, most significant first, whatever the byte order of the host: 00 00 01 02 gives
// 258. The caller guarantees that four bytes are there.
uint32_t be32(const uint8_t *p)
{
    // The casts come before the shifts because a uint8_t is promoted to a signed int, and a first
    // byte of 0x80 or more shifted left by 24 would not fit in one.
    return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
           (static_cast<uint32_t>(p[2]) << 8) | static_cast<uint32_t>(p[3]);
}

// Accepts a whole string holding one number from 0 to max, else gives nullopt. Base 0 lets the
// prefix choose the radix: "16" and "0x10" are both 16, while "010" is octal and gives 8.
std::optional<uint64_t> parse_unsigned(const char *s, uint64_t max)
{
    // strtoull skips leading blanks and accepts a sign, turning "-1" into the largest unsigned
    // value instead of failing. These forms are therefore refused before the call.
    if (s == nullptr || *s == '\0' || *s == '-' || *s == '+' || g_ascii_isspace(*s)) {
        return std::nullopt;
    }
    // strtoull sets errno on overflow but does not clear it on success, so a value left by an
    // earlier call would look like a failure.
    errno = 0;
    char *end = nullptr;
    unsigned long long v = std::strtoull(s, &end, 0);
    // A non-null character at end means trailing text or no digits: "12x" stops at the x, and
    // "abc" leaves end at the start. The comparison with max is what makes the callers' casts to
    // uint32_t lossless.
    if (errno != 0 || *end != '\0' || v > max) {
        return std::nullopt;
    }
    return static_cast<uint64_t>(v);
}

// The signed counterpart of parse_unsigned, with the same bases and the same demand that the whole
// string be used. A leading '-' or '+' is allowed here, a leading blank is not.
std::optional<int64_t> parse_signed(const char *s, int64_t min, int64_t max)
{
    if (s == nullptr || *s == '\0' || g_ascii_isspace(*s)) {
        return std::nullopt;
    }
    errno = 0;
    char *end = nullptr;
    long long v = std::strtoll(s, &end, 0);
    // For a 32-bit range, "4294967295" fits in a long long but is above max, so it is refused here
    // instead of being wrapped. cmd_error_string depends on this refusal for its second attempt.
    if (errno != 0 || *end != '\0' || v < min || v > max) {
        return std::nullopt;
    }
    return static_cast<int64_t>(v);
}

// "NAME=VALUE" (the value may be empty and may hold further '=').
bool split_pair(const char *arg, std::string *name, std::string *value)
{
    // The first '=' divides the pair: "a=b=c" gives the name "a" and the value "b=c". With "=x"
    // the name is empty and the function still returns true.
    const char *eq = std::strchr(arg, '=');
    if (eq == nullptr) {
        return false;
    }
    name->assign(arg, static_cast<size_t>(eq - arg));
    value->assign(eq + 1);
    return true;
}

// Reads a whole file, or standard input for nullptr or "-".
bool read_input(const char *path, std::vector<uint8_t> &out, std::string *error)
{
    // The two sources treat out differently: a file replaces its contents, standard input is
    // appended to it. Callers pass an empty vector, which makes the result the same.
    if (path != nullptr && std::strcmp(path, "-") != 0) {
        gchar *data = nullptr;
        gsize len = 0;
        GError *err = nullptr;
        if (!g_file_get_contents(path, &data, &len, &err)) {
            *error = err->message;
            // The message has been copied into the string by now, so the GError can go. On failure
            // g_file_get_contents leaves no data to free.
            g_error_free(err);
            return false;
        }
        out.assign(reinterpret_cast<uint8_t *>(data), reinterpret_cast<uint8_t *>(data) + len);
        g_free(data);
        return true;
    }
    uint8_t buf[65536];
    for (;;) {
        // read() may return less than the buffer holds, for example from a pipe, so a short count
        // does not mean the end of the input; only a count of 0 does.
        ssize_t n = read(STDIN_FILENO, buf, sizeof buf);
        if (n < 0) {
            // A signal that arrives before any data makes read() fail with EINTR. Nothing has been
            // lost in that case, so the read is repeated.
            if (errno == EINTR) {
                continue;
            }
            *error = std::string("standard input: ") + std::strerror(errno);
            return false;
        }
        if (n == 0) {
            return true;
        }
        // Bounds the memory an endless stream can take. The limit applies to standard input; the
        // file branch above has returned before this point.
        if (out.size() > (256u << 20)) {
            *error = "input larger than 256 MiB";
            return false;
        }
        out.insert(out.end(), buf, buf + n);
    }
}

// Parses a subcommand's options; on failure returns the exit status to use.
class Parser {
public:
    // Keeps the pointer sub instead of a copy, so it has to outlive the Parser; the callers pass
    // string literals. The --help text is put together here: extra_help if there is any, then the
    // exit statuses, then the environment.
    Parser(const char *sub, const char *params, const char *summary, const char *extra_help)
        : sub_(sub), ctx_(g_option_context_new(params))
    {
        g_option_context_set_summary(ctx_, summary);
        std::string desc;
        if (extra_help != nullptr && *extra_help != '\0') {
            desc = std::string(extra_help) + "\n\n";
        }
        desc += std::string(kExitStatusHelp) + "\n\n" + kEnvHelp;
        g_option_context_set_description(ctx_, desc.c_str());
    }
    Parser(const Parser &) = delete;
    Parser &operator=(const Parser &) = delete;
    ~Parser() { g_option_context_free(ctx_); }

    // GLib keeps the addresses found in the entries and writes the parsed values through them, so
    // the variables they point to must still exist when parse() runs.
    void add(const GOptionEntry *entries) { g_option_context_add_main_entries(ctx_, entries, nullptr); }

    // Leaves what looks like an unknown option (such as "-1") among the
    // positional arguments.
    void keep_unknown_options() { g_option_context_set_ignore_unknown_options(ctx_, TRUE); }

    // argv[0] is the subcommand. Leaves the positional arguments in args().
    std::optional<int> parse(int argc, char **argv, int min_args, int max_args)
    {
        // Without a program name set beforehand, GLib would take it from argv[0], which is just
        // the subcommand. Setting it makes the usage line of --help read "callhome alert ...".
        std::string prg = std::string("callhome ") + sub_;
        g_set_prgname(prg.c_str());
        GError *err = nullptr;
        // GLib removes the options it recognised from argv in place and lowers argc to match.
        // --help is dealt with inside this call, which prints the help and ends the process with
        // status 0.
        if (!g_option_context_parse(ctx_, &argc, &argv, &err)) {
            int rc = usage(sub_, err->message);
            g_error_free(err);
            return rc;
        }
        // What remains after argv[0] is positional. The pointers go into the process's own
        // argument strings, so they stay valid after the Parser is gone.
        args_.assign(argv + 1, argv + argc);
        if (static_cast<int>(args_.size()) < min_args) {
            return usage(sub_, "missing argument; see --help");
        }
        if (static_cast<int>(args_.size()) > max_args) {
            // The element at index max_args is the first one too many. With max_args 1 and the
            // arguments "a b", the message names "b".
            return usage(sub_, std::string("unexpected argument \"") +
                                   args_[static_cast<size_t>(max_args)] + "\"");
        }
        // The result is inverted compared with many parsers: an empty optional means carry on, a
        // filled one is the exit status to return at once.
        return std::nullopt;
    }

    const std::vector<char *> &args() const { return args_; }

private:
    const char *sub_;
    GOptionContext *ctx_;
    std::vector<char *> args_;
};

// Frees what GOptionContext stored, on every path.
struct OptStrings {
    // These are addresses of the command's local pointers, not the pointers themselves, because
    // the list is made before parsing fills them in. An OptStrings has to be declared after those
    // variables so that it is destroyed before them.
    std::vector<gchar ***> arrays;
    std::vector<gchar **> strings;
    ~OptStrings()
    {
        // An option that was not given leaves its pointer null, which both g_strfreev and g_free
        // accept.
        for (gchar ***a : arrays) {
            g_strfreev(*a);
        }
        for (gchar **s : strings) {
            g_free(*s);
        }
    }
};

// A client session of this command's own, for the operations that send on
// the caller's handle.
int32_t open_session()
{
    // Returns the handle, or -1 after reporting the failure on standard error, so callers need
    // only choose an exit status. The other operations pass -1 as their handle instead of opening
    // a session.
    vesk_bind_addr addr{};
    int32_t h = vesk_bind(1, -1, &addr, "callhome command");
    if (h == -1) {
        std::fprintf(stderr, "callhome: cannot open a transport session\n");
    }
    return h;
}

// Status FF FF FF FF stands for a failed exchange, as the help says, and so is kept apart from the
// nonzero answers of the service: 0 gives 0, 0xFFFFFFFF gives 3, and 5 gives 1.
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
    uint32_t status = be32(reply.status);
    // The text field has a fixed size and may be filled to its last byte. The extra byte
    // guarantees a terminator, so g_utf8_make_valid, called with length -1, cannot run past the
    // end.
    char text[sizeof reply.text + 1];
    std::memcpy(text, reply.text, sizeof reply.text);
    text[sizeof reply.text] = '\0';
    json_object_set_int_member(obj, "status", status);
    json_object_set_string_member(obj, "status_hex", hex32(status).c_str());
    // A JSON string has to be valid UTF-8, while the bytes here come from outside. Invalid
    // sequences are replaced in a new string, which is freed below.
    gchar *valid = g_utf8_make_valid(text, -1);
    json_object_set_string_member(obj, "text", valid);
    g_free(valid);
    return status_exit(status);
}

// Serves the --dry-run paths. These show payloads this command would send, hence the fixed
// Direction::Request. The object returned by decode_message belongs to this function and is
// released after printing.
void print_decoded(uint32_t opcode, const uint8_t *data, size_t len)
{
    JsonObject *obj = callhome_tools::decode_message(opcode, data, len, Direction::Request);
    print_json(obj);
    json_object_unref(obj);
}

// ---- alert ------------------------------------------------------------------

int cmd_alert(int argc, char **argv)
{
    gchar *process = nullptr;
    gchar *desc = nullptr;
    gchar **details = nullptr;
    gchar **frus = nullptr;
    gboolean wait = FALSE;
    gboolean dry_run = FALSE;
    // The first list holds string arrays, freed with g_strfreev, the second single strings, freed
    // with g_free. The early returns below need no clean-up for the options because of this
    // object.
    OptStrings owned{{&details, &frus}, {&process, &desc}};
    const GOptionEntry entries[] = {
        {"process", 'p', 0, G_OPTION_ARG_STRING, &process,
         "Process name (default \"callhome\")", "NAME"},
        {"desc", 'd', 0, G_OPTION_ARG_STRING, &desc, "Description (default empty)", "TEXT"},
        {"detail", 0, 0, G_OPTION_ARG_STRING_ARRAY, &details, "A further detail, repeatable",
         "NAME=VALUE"},
        {"fru", 0, 0, G_OPTION_ARG_STRING_ARRAY, &frus,
         "A FRU detail list, repeatable (an empty string for a FRU without details)",
         "NAME=VALUE[,NAME=VALUE...]"},
        {"wait", 'w', 0, G_OPTION_ARG_NONE, &wait,
         "Wait for the service's status and print it", nullptr},
        {"dry-run", 'n', 0, G_OPTION_ARG_NONE, &dry_run,
         "Print the payload, decoded, instead of sending it", nullptr},
        kOptionEnd,
    };
    Parser p("alert", "NAME", "Raises the alert NAME with the details process_name and mesg_desc.",
             "Without --detail or --fru the alert goes through call_home_alert; with them\n"
             "a record is built and sent with callhome_alert_info_send. Without --wait it\n"
             "goes to the no-reply destination and nothing is reported; with --wait the\n"
             "status and text are printed as JSON.");
    p.add(entries);
    if (auto rc = p.parse(argc, argv, 1, 1)) {
        return *rc;
    }
    const char *name = p.args()[0];
    const char *proc = process != nullptr ? process : "callhome";
    const char *text = desc != nullptr ? desc : "";

    // info doubles as the switch between the two ways to send: non-null means that a record was
    // built from --detail or --fru, null means that call_home_alert gets the texts directly.
    callhome_info *info = nullptr;
    if (details != nullptr || frus != nullptr) {
        info = callhome_info_initialize(name);
        // The record starts with the two details that the plain form also takes, in this order,
        // and the --detail pairs follow them.
        callhome_add_info(info, "process_name", proc);
        callhome_add_info(info, "mesg_desc", text);
        // The array is null if the option was not given and otherwise ends with a null pointer, so
        // the condition covers both cases.
        for (gchar **d = details; d != nullptr && *d != nullptr; ++d) {
            std::string n, v;
            if (!split_pair(*d, &n, &v)) {
                callhome_info_free(info);
                return usage("alert", std::string("--detail \"") + *d + "\" is not NAME=VALUE");
            }
            callhome_add_info(info, n.c_str(), v.c_str());
        }
        for (gchar **f = frus; f != nullptr && *f != nullptr; ++f) {
            fru_info *fru = fru_info_initialize();
            // Attached before it is filled, so that on a malformed item a single
            // callhome_info_free releases the record and this entry together.
            callhome_add_fru_info(info, fru); // the record owns it from here on
            // The comma always separates, so a value given with --fru cannot contain one.
            // "a=1,b=2" gives two items; "a=1," gives "a=1" and an empty item, which has no '='
            // and is refused. An empty argument skips the split and leaves the entry without
            // details.
            gchar **items = **f != '\0' ? g_strsplit(*f, ",", -1) : nullptr;
            for (gchar **it = items; it != nullptr && *it != nullptr; ++it) {
                std::string n, v;
                if (!split_pair(*it, &n, &v)) {
                    // Copied before g_strfreev, because the item named in the message lives in the
                    // array being freed.
                    std::string bad = *it;
                    g_strfreev(items);
                    callhome_info_free(info);
                    return usage("alert", "--fru item \"" + bad + "\" is not NAME=VALUE");
                }
                fru_add_info(fru, n.c_str(), v.c_str());
            }
            g_strfreev(items);
        }
    }

    // Changes only in the --wait branch. A dry run and a send without waiting both end with status
    // 0.
    int rc = kOk;
    // Tested before wait, so --dry-run together with --wait sends nothing and shows the payload.
    if (dry_run) {
        uint8_t *buf = nullptr;
        uint32_t len = 0;
        if (info != nullptr) {
            callhome_info_build_vesk(info, &buf, &len);
        } else {
            call_home_alert_build_vesk(name, proc, text, &buf, &len);
        }
        print_decoded(CALLHOME_OPC_ALERT, buf, len);
        g_free(buf);
    } else if (wait) {
        // Passing a reply buffer is what selects the waiting form; the calls further down pass
        // nullptr and do not report a status.
        callhome_reply reply{};
        if (info != nullptr) {
            callhome_alert_info_send(-1, info, &reply);
        } else {
            call_home_alert(-1, name, proc, text, &reply);
        }
        // Created after the exchange is over, so the JSON line appears together with its result.
        Output out("alert");
        rc = report_reply(out.obj(), reply);
    } else if (info != nullptr) {
        callhome_alert_info_send(-1, info, nullptr);
    } else {
        call_home_alert(-1, name, proc, text, nullptr);
    }
    callhome_info_free(info);
    return rc;
}

// ---- syslog -----------------------------------------------------------------

int cmd_syslog(int argc, char **argv)
{
    gchar *facility = nullptr;
    gchar *level_text = nullptr;
    gchar *desc = nullptr;
    OptStrings owned{{}, {&facility, &level_text, &desc}};
    const GOptionEntry entries[] = {
        {"facility", 'f', 0, G_OPTION_ARG_STRING, &facility, "Syslog facility (default \"user\")",
         "TEXT"},
        {"level", 'l', 0, G_OPTION_ARG_STRING, &level_text,
         "Syslog severity, 0 (most severe) to 7 (default 3)", "N"},
        {"desc", 'd', 0, G_OPTION_ARG_STRING, &desc, "The message (or the first argument)",
         "TEXT"},
        kOptionEnd,
    };
    Parser p("syslog", "[MESSAGE]", "Sends a syslog alert (callhome_syslog_alert), without waiting.",
             "Sent on a transport session of the command's own; prints the send's result.");
    p.add(entries);
    if (auto rc = p.parse(argc, argv, 0, 1)) {
        return *rc;
    }
    // Used when --level is absent, and it has to agree with the default named in the option's help
    // text.
    int32_t level = 3;
    if (level_text != nullptr) {
        auto v = parse_signed(level_text, INT32_MIN, INT32_MAX);
        if (!v) {
            return usage("syslog", std::string("--level \"") + level_text +
                                       "\" is not a 32-bit number");
        }
        level = static_cast<int32_t>(*v);
    }
    // The test is for presence, not for content: --desc "" together with an argument is refused
    // too.
    if (desc != nullptr && !p.args().empty()) {
        return usage("syslog", "give the message as an argument or with --desc, not both");
    }
    // message borrows from desc, which owned frees at the end of the function, or from argv. Both
    // outlive the send below. With neither given, the message is the empty string.
    const char *message = desc != nullptr ? desc : (p.args().empty() ? "" : p.args()[0]);
    int32_t h = open_session();
    if (h == -1) {
        // open_session has already written the reason to standard error, and no JSON line is
        // printed in this case.
        return kNoExchange;
    }
    int32_t r = callhome_syslog_alert(h, facility != nullptr ? facility : "user", level, message);
    Output out("syslog");
    json_object_set_int_member(out.obj(), "result", r);
    return r == -1 ? kNoExchange : kOk;
}

// ---- serv-info ----------------------------------------------------------------

// Receives the reply to an _nb request on the command's session and parses it
// with callhome_parse_serv_info_reply_payload.
int collect_serv_info_reply(JsonObject *obj, int32_t h, vesk_msg *sent, uint32_t timeout)
{
    // The token ties the reply to this request. It is read first because every path below drops
    // the sent message, and it is also put into the JSON line.
    uint32_t token = vesk_rr_token_get(sent);
    json_object_set_int_member(obj, "token", token);
    // Without a token the reply could not be told from other messages on the session, so the
    // function gives up before waiting.
    if (token == 0) {
        vesk_drop(h, sent);
        json_object_set_string_member(obj, "error", "the request carries no token");
        return kNoExchange;
    }
    uint32_t options[VESK_RECV_OPTION_WORDS] = {};
    options[0] = 1;
    // The limit set by --timeout, in transport units; the next word restricts the wait to the
    // reply bearing the token.
    options[2] = timeout;
    options[3] = token;
    vesk_msg reply{};
    int32_t r = vesk_recv(h, &reply, options);
    // Dropped before the result is examined, so that the time-out path and the normal path both
    // release it.
    vesk_drop(h, sent);
    if (r == -1) {
        json_object_set_string_member(obj, "error", "no reply within the time limit");
        return kNoExchange;
    }
    callhome_reply *parsed = nullptr;
    // The parser reads straight from the payload of the received message, so the message can be
    // dropped only after this call. The parsed reply is a separate allocation, freed with g_free
    // once it has been reported.
    uint32_t pr = callhome_parse_serv_info_reply_payload(
        static_cast<const uint8_t *>(vesk_payload_get(&reply)), vesk_payload_size(&reply), &parsed);
    vesk_drop(h, &reply);
    // The reply did arrive but is too short to hold a status, so it ends as kBadReply (4) and not
    // as kNoExchange (3).
    if (pr != 0) {
        json_object_set_int_member(obj, "parse_result", pr);
        json_object_set_string_member(obj, "error", "reply shorter than 4 bytes");
        return kBadReply;
    }
    int rc = report_reply(obj, *parsed);
    g_free(parsed);
    return rc;
}

int cmd_serv_info(int argc, char **argv)
{
    gchar **pairs = nullptr;
    gboolean wait = FALSE;
    gboolean nb = FALSE;
    gboolean dry_run = FALSE;
    gchar *timeout_text = nullptr;
    OptStrings owned{{&pairs}, {&timeout_text}};
    const GOptionEntry entries[] = {
        {"pair", 'p', 0, G_OPTION_ARG_STRING_ARRAY, &pairs, "A pair of an update, repeatable",
         "NAME=VALUE"},
        {"wait", 'w', 0, G_OPTION_ARG_NONE, &wait,
         "Wait for the service's status (synchronous form)", nullptr},
        {"nb", 0, 0, G_OPTION_ARG_NONE, &nb,
         "Send with the _nb form, then collect and parse the reply", nullptr},
        {"timeout", 0, 0, G_OPTION_ARG_STRING, &timeout_text,
         "With --nb: time limit of the reply, in transport units (default 180)", "UNITS"},
        {"dry-run", 'n', 0, G_OPTION_ARG_NONE, &dry_run,
         "Print the payload, decoded, instead of sending it", nullptr},
        kOptionEnd,
    };
    Parser p("serv-info", "update|delete NAME",
             "Updates or deletes the service information NAME.",
             "Without --wait or --nb the request goes to the no-reply destination and\n"
             "nothing is reported. --wait uses callhome_update_serv_info or\n"
             "callhome_delete_serv_info with a reply buffer (library session); --nb\n"
             "uses the _nb form on the command's own session, then receives the reply\n"
             "bearing the request's token and parses it with\n"
             "callhome_parse_serv_info_reply_payload. Pairs go only with update.");
    p.add(entries);
    if (auto rc = p.parse(argc, argv, 2, 2)) {
        return *rc;
    }
    // A std::string makes the comparisons below compare text instead of pointers.
    const std::string action = p.args()[0];
    const char *name = p.args()[1];
    if (action != "update" && action != "delete") {
        return usage("serv-info", "the action is \"update\" or \"delete\", not \"" + action + "\"");
    }
    // This and the next check come before the record is built, so returning here leaves nothing to
    // release.
    if (wait && nb) {
        return usage("serv-info", "give --wait or --nb, not both");
    }
    if (action == "delete" && pairs != nullptr) {
        return usage("serv-info", "--pair goes only with update");
    }
    // Used only in the --nb branch. With --wait the value is still checked for being a number but
    // has no further effect.
    uint32_t timeout = CALLHOME_RECV_TIMEOUT;
    if (timeout_text != nullptr) {
        auto v = parse_unsigned(timeout_text, UINT32_MAX);
        if (!v) {
            return usage("serv-info", std::string("--timeout \"") + timeout_text +
                                          "\" is not a number of units");
        }
        // Lossless, since parse_unsigned was given UINT32_MAX as its limit.
        timeout = static_cast<uint32_t>(*v);
    }
    const bool update = action == "update";
    // Stays null for a deletion, which needs the name alone.
    callhome_serv_info *info = nullptr;
    if (update) {
        info = callhome_serv_info_initialize(name);
        for (gchar **pp = pairs; pp != nullptr && *pp != nullptr; ++pp) {
            std::string n, v;
            if (!split_pair(*pp, &n, &v)) {
                callhome_free_serv_info(info);
                return usage("serv-info", std::string("--pair \"") + *pp + "\" is not NAME=VALUE");
            }
            callhome_add_serv_info_nv_pair(info, n.c_str(), v.c_str());
        }
    }
    int rc = kOk;
    // Takes precedence over --wait and --nb: with either of them, --dry-run still prints the
    // payload and sends nothing.
    if (dry_run) {
        if (update) {
            uint8_t *buf = nullptr;
            uint32_t len = 0;
            callhome_serv_info_build_vesk(info, &buf, &len);
            print_decoded(CALLHOME_OPC_SERV_INFO_UPDATE, buf, len);
            g_free(buf);
        } else {
            // The deletion payload is the name field alone.
            uint8_t buf[255] = {};
            // Copies at most 254 characters into the zeroed field, so its last byte stays null: a
            // name of 300 characters is cut to 254, a short one is followed by zeros. The whole
            // field of 255 bytes is then decoded, not just the part in use.
            std::strncpy(reinterpret_cast<char *>(buf), name, sizeof buf - 1);
            print_decoded(CALLHOME_OPC_SERV_INFO_DELETE, buf, sizeof buf);
        }
    } else if (nb) {
        // The reply comes back on the session that sent the request, so the command needs a handle
        // it can receive on and passes the same one to collect_serv_info_reply.
        int32_t h = open_session();
        if (h == -1) {
            rc = kNoExchange;
        } else {
            vesk_msg sent{};
            int32_t r = update ? callhome_update_serv_info_nb(h, info, &sent)
                               : callhome_delete_serv_info_nb(h, name, &sent);
            Output out(update ? "serv-info update" : "serv-info delete");
            json_object_set_int_member(out.obj(), "result", r);
            // The sent message is looked at only if the send succeeded. The result of the send is
            // already in the JSON object, so a failure is printed as well.
            rc = r == -1 ? kNoExchange : collect_serv_info_reply(out.obj(), h, &sent, timeout);
        }
    } else if (wait) {
        callhome_reply reply{};
        if (update) {
            callhome_update_serv_info(-1, info, &reply);
        } else {
            callhome_delete_serv_info(-1, name, &reply);
        }
        Output out(update ? "serv-info update" : "serv-info delete");
        rc = report_reply(out.obj(), reply);
    } else if (update) {
        callhome_update_serv_info(-1, info, nullptr);
    } else {
        callhome_delete_serv_info(-1, name, nullptr);
    }
    callhome_free_serv_info(info);
    return rc;
}

// ---- ag-type --------------------------------------------------------------------

int cmd_ag_type(int argc, char **argv)
{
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
             "failed) or 0x403B0022 (the reply was shorter than 4 bytes).");
    p.add(entries);
    if (auto rc = p.parse(argc, argv, 2, 3)) {
        return *rc;
    }
    const std::string action = p.args()[0];
    if (action != "add" && action != "delete") {
        return usage("ag-type", "the action is \"add\" or \"delete\", not \"" + action + "\"");
    }
    // Any prefix strtoull knows will do: "0x10" and "16" name the same type. A sign is refused.
    auto type = parse_unsigned(p.args()[1], UINT32_MAX);
    if (!type) {
        return usage("ag-type", std::string("TYPE \"") + p.args()[1] + "\" is not a 32-bit number");
    }
    // Null, not an empty string, when NAME is absent, and handed on like that to the library
    // calls.
    const char *name = p.args().size() > 2 ? p.args()[2] : nullptr;
    if (dry_run) {
        uint8_t *buf = nullptr;
        uint32_t len = 0;
        callhome_alert_group_type_build_vesk(static_cast<uint32_t>(*type), name, &buf, &len);
        // The same payload builder serves both actions; the opcode is what tells them apart.
        print_decoded(action == "add" ? CALLHOME_OPC_AG_TYPE_ADD : CALLHOME_OPC_AG_TYPE_DELETE,
                      buf, len);
        g_free(buf);
        return kOk;
    }
    uint32_t result = 0;
    if (action == "add") {
        callhome_add_alert_group_type(-1, static_cast<uint32_t>(*type), name, &result);
    } else {
        callhome_delete_alert_group_type(-1, static_cast<uint32_t>(*type), name, &result);
    }
    Output out(action == "add" ? "ag-type add" : "ag-type delete");
    json_object_set_int_member(out.obj(), "result", result);
    json_object_set_string_member(out.obj(), "result_hex", hex32(result).c_str());
    // One word carries both the service's answer and the library's own failures, so the two
    // library codes are picked out first. Any other nonzero value counts as a refusal by the
    // service.
    if (result == 0) {
        return kOk;
    }
    if (result == CALLHOME_ERR_IPC) {
        return kNoExchange;
    }
    return result == CALLHOME_ERR_BAD_REPLY ? kBadReply : kRefused;
}

// ---- relay and turn-on ------------------------------------------------------------

void *answer_alloc(uint32_t size)
{
    // Never NULL, also for an empty answer: g_malloc(0) would give NULL.
    return g_malloc(size != 0 ? size : 1);
}

// The counterpart of status_exit for the relay and turn-on codes: OK gives 0, the connection error
// gives 3 and any other code gives 1.
int client_exit(int code)
{
    if (code == CALL_HOME_CLIENT_OK) {
        return kOk;
    }
    return code == CALL_HOME_CLIENT_ERR_IPC_CONNECT ? kNoExchange : kRefused;
}

// Does not print, because the two callers send the line to different places: cmd_relay to standard
// error, cmd_turn_on to standard output through Output.
void report_client_code(JsonObject *obj, int code)
{
    json_object_set_int_member(obj, "status", code);
    gchar *msg = g_utf8_make_valid(call_home_client_get_error_string(code), -1);
    json_object_set_string_member(obj, "message", msg);
    g_free(msg);
}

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
    // Checked before the body is read, so that a missing option is reported at once instead of
    // after waiting for standard input to end.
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
    // The message carries its length in 32 bits, and the cast below would otherwise cut it.
    // Standard input is stopped far earlier by the limit in read_input, so this concerns files.
    if (body.size() > UINT32_MAX) {
        return usage("relay", "the body is larger than 4 GiB");
    }
    // msg holds pointers, not copies: body, text1 and text2 have to stay unchanged until the call
    // returns.
    call_home_client_msg msg{text1 != nullptr ? text1 : "", text2, body.data(),
                             static_cast<uint32_t>(body.size())};
    void *data = nullptr;
    uint32_t len = 0;
    // The library gets the answer's memory from answer_alloc, which uses g_malloc. That is why the
    // buffer is released with g_free below.
    int code = call_home_send_client_msg(-1, &msg, &data, &len, answer_alloc);
    if (data != nullptr) {
        size_t done = 0;
        while (done < len) {
            // write() may take only part of the data, so done advances by the count returned and
            // the next call continues there: with 100 bytes of which 60 are taken, the second call
            // offers 40. The bytes go out raw, null bytes and line breaks included.
            ssize_t n = write(STDOUT_FILENO, static_cast<uint8_t *>(data) + done, len - done);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                break;
            }
            done += static_cast<size_t>(n);
        }
        g_free(data);
    }
    // Output is not used here because it prints to standard output, where the line would be mixed
    // with the answer data.
    JsonObject *obj = json_object_new();
    json_object_set_string_member(obj, "operation", "relay");
    report_client_code(obj, code);
    json_object_set_int_member(obj, "data_len", len);
    std::string line = callhome_tools::to_json_line(obj);
    json_object_unref(obj);
    std::fprintf(stderr, "%s\n", line.c_str());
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

// ---- clear-config ---------------------------------------------------------------

int cmd_clear_config(int argc, char **argv)
{
    Parser p("clear-config", "", "Asks the service to clear its configuration (no reply).",
             "Prints the send's result.");
    if (auto rc = p.parse(argc, argv, 0, 0)) {
        return *rc;
    }
    int32_t r = callhome_clear_config(-1);
    Output out("clear-config");
    json_object_set_int_member(out.obj(), "result", r);
    return r == -1 ? kNoExchange : kOk;
}

// ---- watch-privacy and answer-request ------------------------------------------------

volatile sig_atomic_t g_stop = 0;

void on_stop_signal(int)
{
    // Merely sets the flag: little else may be done in a signal handler. receive_next looks at it
    // between its slices of waiting.
    g_stop = 1;
}

void catch_stop_signals()
{
    // Zeroed, so sa_flags lacks SA_RESTART and a blocking system call interrupted by one of these
    // signals may return early instead of being resumed.
    struct sigaction sa{};
    sa.sa_handler = on_stop_signal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
}

// Raised by print_privacy and compared with --count in cmd_watch_privacy. It is a global because
// the callback receives nothing but the value and has no way to reach the command's locals.
uint64_t g_privacy_seen = 0;

// The callback handed to call_home_reg_cb_for_privacy. It counts as well as prints, so the loop's
// end condition depends on it.
void print_privacy(uint16_t value)
{
    ++g_privacy_seen;
    JsonObject *obj = json_object_new();
    json_object_set_string_member(obj, "event", "privacy");
    json_object_set_int_member(obj, "value", value);
    print_json(obj);
    json_object_unref(obj);
}

// Prints an event line without further members. The commands use it for "subscribed", which tells
// a script that it may now trigger the message it wants to see.
void print_event(const char *event)
{
    JsonObject *obj = json_object_new();
    json_object_set_string_member(obj, "event", event);
    print_json(obj);
    json_object_unref(obj);
}

// Receives the next message within at most `units` (in slices of one unit,
// so that SIGINT and SIGTERM end the wait); false on time-out or stop.
bool receive_next(int32_t h, vesk_msg *msg, uint32_t units)
{
    // units 0 means no limit. Otherwise each failed receive counts as one unit: with units 3, at
    // most three slices are tried before false is returned.
    for (uint32_t waited = 0; units == 0 || waited < units; ++waited) {
        // Looked at before each slice, so a stop takes effect after about one unit at the latest,
        // even if the whole limit is long.
        if (g_stop) {
            return false;
        }
        uint32_t options[VESK_RECV_OPTION_WORDS] = {};
        options[0] = 1;
        options[2] = 1;
        // On success the message belongs to the caller, who has to drop it. Any -1 from the
        // receive is treated as a slice that passed without a message.
        if (vesk_recv(h, msg, options) != -1) {
            return true;
        }
    }
    return false;
}

int cmd_watch_privacy(int argc, char **argv)
{
    gchar *count_text = nullptr;
    gchar *timeout_text = nullptr;
    OptStrings owned{{}, {&count_text, &timeout_text}};
    const GOptionEntry entries[] = {
        {"count", 'c', 0, G_OPTION_ARG_STRING, &count_text,
         "Stop after N notifications (default 0: never)", "N"},
        {"timeout", 't', 0, G_OPTION_ARG_STRING, &timeout_text,
         "Stop when nothing arrives for this many transport units (default 0: never)",
         "UNITS"},
        kOptionEnd,
    };
    Parser p("watch-privacy", "",
             "Subscribes to privacy notifications and prints each value as a JSON line.",
             "Prints {\"event\":\"subscribed\"} once subscribed, then one\n"
             "{\"event\":\"privacy\",\"value\":V} per notification; other messages are\n"
             "printed as {\"event\":\"other\",...} and released. Stops on SIGINT or SIGTERM\n"
             "too, with status 0; status 3 when --timeout ends it before --count\n"
             "notifications have arrived.");
    p.add(entries);
    if (auto rc = p.parse(argc, argv, 0, 0)) {
        return *rc;
    }
    uint64_t count = 0;
    uint32_t timeout = 0;
    if (count_text != nullptr) {
        auto v = parse_unsigned(count_text, UINT32_MAX);
        if (!v) {
            return usage("watch-privacy", std::string("--count \"") + count_text + "\" is not a number");
        }
        count = *v;
    }
    if (timeout_text != nullptr) {
        auto v = parse_unsigned(timeout_text, UINT32_MAX);
        if (!v) {
            return usage("watch-privacy",
                         std::string("--timeout \"") + timeout_text + "\" is not a number of units");
        }
        timeout = static_cast<uint32_t>(*v);
    }
    // Installed before the subscription is announced. A script that sends SIGTERM as soon as it
    // reads "subscribed" thus gets an orderly end with status 0.
    catch_stop_signals();
    int32_t h = open_session();
    if (h == -1) {
        return kNoExchange;
    }
    if (call_home_reg_cb_for_privacy(h, print_privacy) == -1) {
        std::fprintf(stderr, "callhome watch-privacy: the subscription failed\n");
        return kNoExchange;
    }
    print_event("subscribed");
    // The library calls print_privacy, which raises the counter. Messages reported as "other" do
    // not count, so --count 2 can take more than two passes.
    while (count == 0 || g_privacy_seen < count) {
        vesk_msg msg{};
        // The limit is for silence, not for the whole run: it starts afresh with each message
        // received.
        if (!receive_next(h, &msg, timeout)) {
            break;
        }
        // -1 marks a message the library did not handle. It is decoded and shown instead of being
        // lost, while its payload is still held by msg.
        if (call_home_process_msg(&msg) == -1) {
            JsonObject *obj = json_object_new();
            json_object_set_string_member(obj, "event", "other");
            callhome_tools::decode_into(obj, vesk_opc_get(&msg),
                                        static_cast<const uint8_t *>(vesk_payload_get(&msg)),
                                        vesk_payload_size(&msg), Direction::Request);
            print_json(obj);
            json_object_unref(obj);
        }
        // Both kinds of message are released here, after the decoder has finished reading the
        // payload.
        vesk_drop(h, &msg);
    }
    // With --count 3, two notifications and then silence give status 3. A signal gives 0 at any
    // point, and so does a time-out when no count was asked for.
    if (count != 0 && g_privacy_seen < count && !g_stop) {
        return kNoExchange;
    }
    return kOk;
}

int cmd_answer_request(int argc, char **argv)
{
    gchar *opcode_text = nullptr;
    gchar *timeout_text = nullptr;
    gchar **details = nullptr;
    OptStrings owned{{&details}, {&opcode_text, &timeout_text}};
    const GOptionEntry entries[] = {
        {"opcode", 'o', 0, G_OPTION_ARG_STRING, &opcode_text,
         "Opcode of the service's request (default ALERT)", "OPCODE"},
        {"detail", 0, 0, G_OPTION_ARG_STRING_ARRAY, &details, "A detail of the answer, repeatable",
         "NAME=VALUE"},
        {"timeout", 't', 0, G_OPTION_ARG_STRING, &timeout_text,
         "Give up after this many transport units (default 180)", "UNITS"},
        kOptionEnd,
    };
    Parser p("answer-request", "NAME",
             "Waits for one request of the service and answers it with the alert record\n"
             "NAME (callhome_alert_request_reply, opcode 0).",
             "Subscribes a session of its own to OPCODE, prints {\"event\":\"subscribed\"},\n"
             "waits for one message bearing OPCODE, answers it and prints the send's\n"
             "result.");
    p.add(entries);
    if (auto rc = p.parse(argc, argv, 1, 1)) {
        return *rc;
    }
    uint32_t opcode = CALLHOME_OPC_ALERT;
    if (opcode_text != nullptr && !callhome_tools::parse_opcode(opcode_text, &opcode)) {
        return usage("answer-request", std::string("--opcode \"") + opcode_text + "\" is not an opcode");
    }
    uint32_t timeout = CALLHOME_RECV_TIMEOUT;
    if (timeout_text != nullptr) {
        auto v = parse_unsigned(timeout_text, UINT32_MAX);
        // Zero is refused here, unlike in watch-privacy, because receive_next takes it to mean
        // waiting without limit.
        if (!v || *v == 0) {
            return usage("answer-request",
                         std::string("--timeout \"") + timeout_text + "\" is not a number of units");
        }
        timeout = static_cast<uint32_t>(*v);
    }
    // Built before subscribing, so that a malformed --detail is reported before any request can
    // arrive, and the answer is ready when one does.
    callhome_info *info = callhome_info_initialize(p.args()[0]);
    for (gchar **d = details; d != nullptr && *d != nullptr; ++d) {
        std::string n, v;
        if (!split_pair(*d, &n, &v)) {
            callhome_info_free(info);
            return usage("answer-request", std::string("--detail \"") + *d + "\" is not NAME=VALUE");
        }
        callhome_add_info(info, n.c_str(), v.c_str());
    }
    catch_stop_signals();
    // Starts as a failure, which covers a session that did not open, a failed subscription, a
    // time-out and a stop signal. Only a reply that was sent changes it to kOk.
    int rc = kNoExchange;
    int32_t h = open_session();
    // The handle is tested first, so no subscription is attempted on a failed session.
    if (h != -1 && vesk_options_set(h, opcode, 0x11) != -1) {
        print_event("subscribed");
        vesk_msg request{};
        bool got = false;
        while (!got && receive_next(h, &request, timeout)) {
            if (vesk_opc_get(&request) == opcode) {
                got = true;
            } else {
                // A message with another opcode is released before request is used again for the
                // next receive.
                vesk_drop(h, &request);
            }
        }
        if (got) {
            // The reply is made from the request, whose token is also printed below, so the
            // request has to be held until both are done.
            int32_t r = callhome_alert_request_reply(h, &request, info);
            Output out("answer-request");
            json_object_set_int_member(out.obj(), "token", vesk_rr_token_get(&request));
            json_object_set_int_member(out.obj(), "result", r);
            vesk_drop(h, &request);
            rc = r == -1 ? kNoExchange : kOk;
        } else {
            std::fprintf(stderr, "callhome answer-request: no request arrived\n");
        }
    } else {
        std::fprintf(stderr, "callhome answer-request: cannot subscribe to the requests\n");
    }
    callhome_info_free(info);
    return rc;
}

// ---- error-string and decode ----------------------------------------------------------

int cmd_error_string(int argc, char **argv)
{
    Parser p("error-string", "CODE", "Prints the operator message of a relay result code.",
             "CODE is a decimal number (negative allowed) or 0x...; the message is\n"
             "printed as plain text, an empty line for code 0.");
    // Without this, GLib would reject an argument such as "-1" as an unknown option and negative
    // codes could not be given.
    p.keep_unknown_options();
    if (auto rc = p.parse(argc, argv, 1, 1)) {
        return *rc;
    }
    auto code = parse_signed(p.args()[0], INT32_MIN, INT32_MAX);
    if (!code) {
        // Lets a code be written as its 32-bit pattern: "0xffffffff" is 4294967295, too large for
        // parse_signed, but it passes here and the cast turns it into -1.
        auto u = parse_unsigned(p.args()[0], UINT32_MAX);
        if (!u) {
            return usage("error-string", std::string("CODE \"") + p.args()[0] + "\" is not a number");
        }
        code = static_cast<int32_t>(static_cast<uint32_t>(*u));
    }
    std::printf("%s\n", call_home_client_get_error_string(static_cast<int>(*code)));
    return kOk;
}

int cmd_decode(int argc, char **argv)
{
    gchar *opcode_text = nullptr;
    gboolean reply = FALSE;
    gboolean hex_input = FALSE;
    OptStrings owned{{}, {&opcode_text}};
    const GOptionEntry entries[] = {
        {"opcode", 'o', 0, G_OPTION_ARG_STRING, &opcode_text,
         "The message's opcode, as a number or a name (required)", "OPCODE"},
        {"reply", 'r', 0, G_OPTION_ARG_NONE, &reply,
         "Decode the service's reply to OPCODE instead of the request", nullptr},
        {"hex", 'x', 0, G_OPTION_ARG_NONE, &hex_input,
         "The input is hex text (whitespace ignored), not raw bytes", nullptr},
        kOptionEnd,
    };
    Parser p("decode", "[FILE]",
             "Prints a payload (from FILE or standard input) in the simulator's JSON form.",
             "Exit status here: 0 the payload decodes, 1 it does not (\"error\" says why),\n"
             "2 wrong arguments or unreadable input.");
    p.add(entries);
    if (auto rc = p.parse(argc, argv, 0, 1)) {
        return *rc;
    }
    uint32_t opcode = 0;
    if (opcode_text == nullptr) {
        return usage("decode", "--opcode is required");
    }
    // Takes a number or a name and fills opcode. This comes before the input is read, so a wrong
    // opcode is reported without waiting for standard input.
    if (!callhome_tools::parse_opcode(opcode_text, &opcode)) {
        return usage("decode", std::string("--opcode \"") + opcode_text + "\" is not an opcode");
    }
    std::vector<uint8_t> data;
    std::string error;
    if (!read_input(p.args().empty() ? nullptr : p.args()[0], data, &error)) {
        return usage("decode", error);
    }
    // Two digits make a byte, the first being the high half: "4A" gives 4 * 16 + 10 = 74.
    // Whitespace is skipped even between the two digits, so "4 A" gives the same byte.
    if (hex_input) {
        std::vector<uint8_t> bytes;
        int digits = 0;
        unsigned acc = 0;
        for (uint8_t c : data) {
            if (g_ascii_isspace(c)) {
                continue;
            }
            // Gives -1 for anything but a hex digit, so a "0x" prefix is refused because of its x.
            int v = g_ascii_xdigit_value(static_cast<gchar>(c));
            if (v < 0) {
                return usage("decode", "the input is not hex text");
            }
            acc = acc * 16 + static_cast<unsigned>(v);
            if (++digits == 2) {
                bytes.push_back(static_cast<uint8_t>(acc));
                acc = 0;
                digits = 0;
            }
        }
        // A digit is left without a partner, as in "4A6". Refused, since there is no telling which
        // half of a byte is meant.
        if (digits != 0) {
            return usage("decode", "the hex text has an odd number of digits");
        }
        // From here on data holds the payload bytes whichever form the input had, so the decoding
        // below is the same for both.
        data.swap(bytes);
    }
    JsonObject *obj = json_object_new();
    bool ok = callhome_tools::decode_into(obj, opcode, data.data(), data.size(),
                                          reply ? Direction::Reply : Direction::Request);
    // Printed whether or not the decoding succeeded, since the object says in "error" what went
    // wrong.
    print_json(obj);
    json_object_unref(obj);
    return ok ? kOk : kRefused;
}

// ---- dispatch -------------------------------------------------------------------------

struct Subcommand {
    const char *name;
    // Called with argv[0] being the subcommand's own name, and returns the exit status of the
    // process.
    int (*run)(int, char **);
    const char *summary;
};

// Drives both the dispatch in main and the list in print_usage, so a new command needs one entry
// here. The order is the order of the help.
constexpr Subcommand kSubcommands[] = {
    {"alert", cmd_alert, "raise an alert, optionally waiting for the status"},
    {"syslog", cmd_syslog, "send a syslog alert"},
    {"serv-info", cmd_serv_info, "update or delete service information (--wait | --nb)"},
    {"ag-type", cmd_ag_type, "register or remove an alert-group type"},
    {"relay", cmd_relay, "relay a client message; answer data to standard output"},
    {"turn-on", cmd_turn_on, "turn the service on"},
    {"clear-config", cmd_clear_config, "clear the service's configuration"},
    {"watch-privacy", cmd_watch_privacy, "print privacy notifications as they arrive"},
    {"answer-request", cmd_answer_request, "answer one request of the service with an alert"},
    {"error-string", cmd_error_string, "print the message of a relay result code"},
    {"decode", cmd_decode, "print a payload in the simulator's JSON form"},
};

// Takes the stream as a parameter; main passes standard output, since here the help is the result
// that was asked for.
void print_usage(FILE *to)
{
    std::fprintf(to, "Usage: callhome COMMAND [OPTION...] [ARG...]\n\n"
                     "A front end over libcallhome. Commands:\n");
    for (const Subcommand &s : kSubcommands) {
        // Names are padded to 15 columns. The longest now, "answer-request", has 14 characters;
        // one of more than 15 would push its summary out of line.
        std::fprintf(to, "  %-15s %s\n", s.name, s.summary);
    }
    std::fprintf(to, "\n\"callhome COMMAND --help\" describes a command.\n\n%s\n\n%s\n",
                 kExitStatusHelp, kEnvHelp);
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "callhome: missing command; see callhome --help\n");
        return kUsage;
    }
    const std::string sub = argv[1];
    // Handled before the table is searched, so these three words cannot be used as names of
    // subcommands.
    if (sub == "--help" || sub == "-h" || sub == "help") {
        print_usage(stdout);
        return kOk;
    }
    for (const Subcommand &s : kSubcommands) {
        // The whole name has to match; abbreviations are not accepted.
        if (sub == s.name) {
            // Drops the program's name, so that the subcommand becomes argv[0], as Parser::parse
            // expects.
            return s.run(argc - 1, argv + 1);
        }
    }
    std::fprintf(stderr, "callhome: unknown command \"%s\"; see callhome --help\n", sub.c_str());
    return kUsage;
}
