// What the `callhome` command tells a person: why an operation failed (from
// the local transport's record of its last failure and what the library
// handed back), in one line on standard error and as "cause" and "error" in
// the JSON result; notices while it waits; warnings for values cut to their
// field or transformed on the way. --quiet silences notices and warnings,
// never the explanation of a failure.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include <json-glib/json-glib.h>

#include "runtime_dir_advice.h"

namespace callhome_cli {

// The subcommand being run ("alert"), for the messages; set by Parser.
extern const char *g_subcommand;
// --quiet.
extern bool g_quiet;

// "callhome SUB: TEXT" on standard error, unless --quiet.
void notice(const std::string &text);

// Warns, unless --quiet, that `value` (`what`, e.g. "the alert name") is
// longer than its field of `limit` characters and only its start is sent.
// True when it was cut.
bool warn_if_cut(const char *what, const char *value, size_t limit);

// Warns, unless --quiet, when VESK_LOCAL_TIME_UNIT_MS is set but not a
// whole number from 1 to 86400000, so that the transport ignores it.
void check_environment();

// Forgets the transport's last failure, before an operation that sends.
void begin_operation();

// What a failed operation is about, for the explanation.
struct Attempt {
    const char *shorten = "the message"; // what to shorten when it is too large
    const char *awaited = "a reply from the service";
};

// True when the transport recorded a failure since begin_operation().
bool transport_failed();

// Explains the transport's recorded failure: "cause", "error" and
// "runtime_dir" in `obj` (when given), one line on standard error; returns
// the exit status (3).
int explain_transport_failure(JsonObject *obj, const Attempt &a);

// Explains an exchange that the library reported as failed: the transport's
// failure when it recorded one, else a reply that arrived but could not be
// read (shorter than `min_reply` bytes, or malformed: exit status 4).
int explain_failed_exchange(JsonObject *obj, const Attempt &a, uint32_t min_reply);

// Explains a refusal: the service answered `status` (shown as `shown`, with
// its text or message); exit status 1.
int explain_refusal(JsonObject *obj, const std::string &shown);

// What a relay or a service enable was about, for the explanation of its
// result code: the client profile (--text1) and the path on its HTTP
// destination (--text2); both null for a service enable.
struct RelayTexts {
    const char *profile = nullptr;
    const char *path = nullptr;
};

// This command's own account of relay result code `code`: what it means
// and what to do. `reason` is a short name for scripts ("feature_off").
struct CodeExplanation {
    const char *reason;
    std::string what;
    std::string todo;
};
CodeExplanation explain_relay_code(int code, const RelayTexts &texts);

// Explains a relay or service enable that the service answered with code
// `code` (not 0) and its message `message`: "cause" refused, "reason",
// "error" (what it means), "remedy" (what to do), and one line on standard
// error with both and the service's own message; exit status 1.
int explain_relay_refusal(JsonObject *obj, int code, const std::string &message,
                          const RelayTexts &texts);

// Sets "cause" and "error", prints "callhome SUB: LINE"; returns `status`.
int explain(JsonObject *obj, const char *cause, const std::string &error, const std::string &line,
            int status);

// The runtime directory as the transport names it ("" when refused).
using callhome_tools::runtime_dir;

// Milliseconds of `units` transport units.
uint64_t units_ms(uint32_t units);

// While it lives, says once on standard error after a second, when that is
// a terminal and not --quiet, what the command is waiting for and how long.
class WaitNotice {
public:
    explicit WaitNotice(const std::string &what, uint32_t units);
    ~WaitNotice();
    WaitNotice(const WaitNotice &) = delete;
    WaitNotice &operator=(const WaitNotice &) = delete;

private:
    struct Timer;
    Timer *timer_ = nullptr;
};

} // namespace callhome_cli
