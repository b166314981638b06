// Explanations of the `callhome` command's failures, its notices and its
// warnings.
#include "explain.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>

#include "callhome.h"
#include "callhome_protocol.h"
#include "output.h"
#include "runtime_dir_advice.h"
#include "tool_bytes.h"
#include "tool_streams.h"
#include "vesk_local.h"

namespace callhome_cli {

// While this is empty, say() prints "callhome: TEXT" without a subcommand. That is the form of the
// environment warning, which main() triggers before a subcommand runs.
const char *g_subcommand = "";
// Tested in notice() and in the WaitNotice constructor, not in say(), which is why explain() still
// prints under --quiet.
bool g_quiet = false;

namespace {

// One line on standard error. Texts in it may come from the service, a file
// or the environment: whatever is not plain text is shown escaped.
void say(const std::string &text)
{
    // With "alert" as the subcommand the prefix is "callhome alert: "; the separating space is
    // dropped together with an empty name.
    std::fprintf(stderr, "callhome%s%s: %s\n", *g_subcommand != '\0' ? " " : "", g_subcommand,
                 callhome_tools::shown_text(text).c_str());
    std::fflush(stderr);
}

std::string transport_text(const vesk_local_failure &f)
{
    char buf[512];
    vesk_local_describe_failure(&f, buf, sizeof buf);
    return buf;
}

// The service's destinations by name, as the library addresses them.
std::string destination_name(vesk_addr d)
{
    using callhome::protocol::same_dest;
    // Tested in this order, the first match giving the name. An address that matches none is still
    // reported by its numbers, so the message stays usable for an unexpected destination.
    const char *name = same_dest(d, callhome::protocol::kDestNoReply)   ? "no-reply"
                       : same_dest(d, callhome::protocol::kDestClient)  ? "client-relay"
                       : same_dest(d, callhome::protocol::kDestService) ? "service"
                                                                        : nullptr;
    char where[64];
    std::snprintf(where, sizeof where, "node 0x%08x, access point 0x%x",
                  static_cast<unsigned>(d.node), static_cast<unsigned>(d.ap));
    return name != nullptr ? std::string("the ") + name + " destination (" + where + ")"
                           : std::string("the destination ") + where;
}

// Asks the transport for its unit instead of repeating the environment variable, so messages show
// the value in force even when the variable was ignored.
std::string unit_text() { return std::to_string(vesk_local_time_unit_ms()) + " ms"; }

// A fragment without capital or full stop, because it is spliced into the middle or end of longer
// sentences.
const char *const kSetDir = "set VESK_LOCAL_DIR to the directory callhome-sim runs on";

} // namespace

void notice(const std::string &text)
{
    if (!g_quiet) {
        say(text);
    }
}

bool warn_if_cut(const char *what, const char *value, size_t limit)
{
    const size_t len = std::string(value).size();
    // A value that fills the field exactly is not cut: with a limit of 16, a length of 16 returns
    // false and 17 warns. The result does not depend on --quiet, which silences just the text.
    if (len <= limit) {
        return false;
    }
    // Taking `limit` bytes from `value` stays in bounds because the length was just found to be
    // larger.
    notice(std::string("warning: ") + what + " is " + std::to_string(len) +
           " characters long, its field holds " + std::to_string(limit) + "; sent: \"" +
           std::string(value, limit) + "\"");
    return true;
}

void check_environment()
{
    const char *unit = std::getenv("VESK_LOCAL_TIME_UNIT_MS");
    // Unset and empty are treated alike: there is no setting to complain about.
    if (unit == nullptr || *unit == '\0') {
        return;
    }
    const std::string text = unit;
    uint64_t value = 0;
    bool valid = true;
    for (char c : text) {
        // Once `valid` turns false it stays false. The range test after each digit also prevents
        // overflow: the value is at most 86400000 before the next multiplication by ten, however
        // long the text. "86400001" fails on its last digit, "-5" on its first character, and
        // "007" is accepted as 7.
        valid = valid && c >= '0' && c <= '9';
        value = valid ? value * 10 + static_cast<uint64_t>(c - '0') : 0;
        valid = valid && value <= 86400000;
    }
    // Zero passes the digit loop and has to be caught here. This function just warns; it leaves
    // the variable alone.
    if (!valid || value == 0) {
        notice("warning: VESK_LOCAL_TIME_UNIT_MS=\"" + text +
               "\" is not a whole number from 1 to 86400000; the transport uses " + unit_text());
    }
}

// Without this reset, a failure left by an earlier operation would make transport_failed() blame
// the transport for the current one.
void begin_operation() { vesk_local_clear_failure(); }

bool transport_failed() { return vesk_local_last_failure()->cause != VESK_LOCAL_CAUSE_NONE; }

// Widened before multiplying, so the product is computed in 64 bits: 100000 units of 86400000 ms
// make 8640000000000 ms, far beyond 32 bits.
uint64_t units_ms(uint32_t units) { return uint64_t{units} * vesk_local_time_unit_ms(); }

// The last step of the explanations here. It returns `status` unchanged so that callers can end
// with "return explain(...)". `obj` may be null when there is no JSON result, and the line is then
// the whole report.
int explain(JsonObject *obj, const char *cause, const std::string &error, const std::string &line,
            int status)
{
    if (obj != nullptr) {
        json_object_set_string_member(obj, "cause", cause);
        // The error may carry text from the system or a peer, so it is made valid UTF-8 first;
        // `cause` is a fixed ASCII word and needs no repair.
        gchar *valid = g_utf8_make_valid(error.c_str(), -1);
        json_object_set_string_member(obj, "error", valid);
        g_free(valid);
    }
    say(line);
    return status;
}

int explain_transport_failure(JsonObject *obj, const Attempt &a)
{
    // Copied, so that the whole explanation describes one failure whatever the transport records
    // during the calls below.
    const vesk_local_failure f = *vesk_local_last_failure();
    // The directory recorded with the failure wins over the current one. If both are empty,
    // "runtime_dir" is left out of the result.
    std::string dir = f.path[0] != '\0' ? std::string(f.path) : runtime_dir();
    if (obj != nullptr && !dir.empty()) {
        gchar *valid = g_utf8_make_valid(dir.c_str(), -1);
        json_object_set_string_member(obj, "runtime_dir", valid);
        g_free(valid);
    }
    const std::string error = transport_text(f);
    // `limit` holds milliseconds for the waiting causes but bytes for the too-large cause, which
    // therefore formats the number itself and ignores `ms`.
    const std::string ms = std::to_string(f.limit) + " ms";
    switch (f.cause) {
    // The chmod advice runs straight into `kSetDir` with nothing between them, so any advice has
    // to bring its own closing separator.
    case VESK_LOCAL_CAUSE_RUNTIME_DIR:
        return explain(obj, "runtime_dir", error,
                       "the runtime directory " + dir + " cannot be used: " + f.reason + "; " +
                           callhome_tools::chmod_advice(dir) + kSetDir +
                           " (a directory of your own, mode 0700)",
                       kNoExchange);
    case VESK_LOCAL_CAUSE_NO_PEER:
        return explain(obj, "no_service", error,
                       "no service on the runtime directory " + dir + ": nobody serves " +
                           destination_name(f.dest) + "; start callhome-sim there, or " + kSetDir,
                       kNoExchange);
    case VESK_LOCAL_CAUSE_TOO_LARGE:
        return explain(obj, "too_large", error,
                       "the payload of " + std::to_string(f.size) +
                           " bytes is over the local transport's limit of " +
                           std::to_string(f.limit) + " bytes (64 KiB); nothing was sent; shorten " +
                           a.shorten,
                       kNoExchange);
    // The unit is shown beside the total because the wait scales with it: raising the unit
    // lengthens the wait without changing the command.
    case VESK_LOCAL_CAUSE_TIMEOUT:
        return explain(obj, "timeout", error,
                       std::string("no ") + a.awaited + " within " + ms + " (units of " +
                           unit_text() + ") on " + dir +
                           "; check that callhome-sim answers (its mode may be silent or late), "
                           "or raise VESK_LOCAL_TIME_UNIT_MS to wait longer",
                       kNoExchange);
    case VESK_LOCAL_CAUSE_PEER_GONE:
        return explain(obj, "peer_gone", error,
                       "the peer on " + dir + " went away (" + destination_name(f.dest) +
                           " is no longer served) before the " + a.awaited +
                           " came; start callhome-sim again",
                       kNoExchange);
    // Differs from a plain timeout in that datagrams did arrive, `count` of them, but were
    // dropped. No usable reply came, so the status is still that of a missing exchange.
    case VESK_LOCAL_CAUSE_MALFORMED:
        return explain(obj, "malformed_reply", error,
                       "only malformed datagrams (" + std::to_string(f.count) +
                           ", dropped) arrived within " + ms + " instead of the " + a.awaited +
                           "; the peer on " + dir + " does not speak the local transport",
                       kNoExchange);
    // Here the wait was for room in the receiver's queue, so the advice concerns a service that
    // does not read, not one that does not answer.
    case VESK_LOCAL_CAUSE_PEER_BUSY:
        return explain(obj, "service_busy", error,
                       "the queue of " + destination_name(f.dest) + " on " + dir +
                           " stayed full for " + ms +
                           ": the service does not read its messages; check callhome-sim",
                       kNoExchange);
    // Named one by one instead of under a default, so that a compiler checking enum switches can
    // point out a cause added later. They share the general text below, built from the failed
    // operation's name.
    case VESK_LOCAL_CAUSE_NONE:
    case VESK_LOCAL_CAUSE_IN_USE:
    case VESK_LOCAL_CAUSE_BAD_ARGUMENT:
    case VESK_LOCAL_CAUSE_SYSTEM: break;
    }
    return explain(obj, "transport", error,
                   std::string("the transport failed in ") + f.operation + " on " + dir + ": " +
                       error,
                   kNoExchange);
}

int explain_failed_exchange(JsonObject *obj, const Attempt &a, uint32_t min_reply)
{
    // Comes first because a recorded transport failure is the more exact account; the size of a
    // reply matters when the transport itself reported nothing wrong.
    if (transport_failed()) {
        return explain_transport_failure(obj, a);
    }
    const int64_t size = vesk_local_last_received_size();
    // A negative size means that no reply was received. Zero is different: an empty reply did
    // arrive, and is reported below as too short.
    if (size < 0) {
        return explain(obj, "exchange_failed", "the exchange failed",
                       "the exchange with the service failed", kNoExchange);
    }
    const std::string what = "the service's reply of " + std::to_string(size) + " bytes";
    // The signed 64-bit size makes this comparison safe from wraparound. With a minimum of 4, a
    // reply of 2 bytes is called too short, while one of 4 or more bytes is blamed on its layout.
    const std::string why = size < min_reply ? "is shorter than the " + std::to_string(min_reply) +
                                                   " bytes of its status"
                                             : "does not hold what its layout requires";
    // A reply came but was unreadable, hence `kBadReply` and not `kNoExchange`; scripts can tell
    // the two apart by exit status.
    return explain(obj, "bad_reply", what + " " + why,
                   what + " cannot be read: it " + why +
                       "; check the answer mode of callhome-sim (short, garbage or lie)",
                   kBadReply);
}

namespace {

// A text from the command line in double quotes, shown as on standard
// error, so that the explanation stays on one line.
// Appended rather than concatenated: GCC 12 at -O3 warns falsely of an
// overlapping copy (-Wrestrict) for "\"" + std::string.
std::string quoted(const char *text)
{
    std::string out = "\"";
    out += callhome_tools::shown_text(text);
    out += '"';
    return out;
}

} // namespace

CodeExplanation explain_relay_code(int code, const RelayTexts &texts)
{
    // The path alone decides between relay and service enable. A relay must therefore pass a
    // non-null path, even an empty one, or its texts will not mention --text1 and --text2.
    const bool relay = texts.path != nullptr;
    // A relay may leave the profile null; it is then quoted as "", since building a string from a
    // null pointer is undefined.
    const std::string profile = relay ? "the client profile " +
                                            quoted(texts.profile != nullptr ? texts.profile : "") +
                                            " (--text1)"
                                      : std::string("the client profile");
    const std::string path =
        relay ? "the path " + quoted(texts.path) + " (--text2)" : std::string("the path");
    switch (code) {
    case CALL_HOME_CLIENT_ERR_NO_MEMORY:
        return {"no_memory", "memory for the answer ran out (in this command or in the service)",
                "retry when the system has memory to spare"};
    case CALL_HOME_CLIENT_ERR_INVALID_PARAM:
        return {"invalid_request", "the request was refused as invalid",
                "check the texts and the body against \"callhome help relay\""};
    case CALL_HOME_CLIENT_ERR_FEATURE_DISABLED:
        return {"feature_off", "the service's call-home feature is off",
                "turn it on with \"callhome turn-on\" (callhome-sim: --feature on) and retry"};
    case CALL_HOME_CLIENT_ERR_NO_CONTACT_EMAIL:
        return {"no_contact_email", "the service has no contact e-mail address",
                "set one in the service (callhome-sim: --contact-email ADDR) and retry"};
    case CALL_HOME_CLIENT_ERR_NO_HTTP_DEST:
        // Caught before the general answer, which would otherwise report the profile "" as unknown
        // when the real cause is a missing option.
        if (relay && (texts.profile == nullptr || *texts.profile == '\0')) {
            // The command sends an empty profile when --text1 is left out.
            return {"unknown_profile", "no client profile was named (--text1 was empty)",
                    "name the client profile with --text1 PROFILE (callhome-sim: --profile "
                    "NAME=URL)"};
        }
        return {"unknown_profile",
                profile + " is unknown to the service or has no HTTP destination",
                "give --text1 a profile the service has with a destination (callhome-sim: "
                "--profile NAME=URL)"};
    case CALL_HOME_CLIENT_ERR_ACTIVE_USER_PROFILE:
        return {"active_user_profile",
                "another user profile is active and sends the client data, so the service "
                "was not turned on for it",
                "configure that profile for client data in the service, or deactivate it"};
    // The profile has a destination here but its URL is unusable, whereas the unknown-profile case
    // above also covers a profile with no destination at all.
    case CALL_HOME_CLIENT_ERR_GET_HTTP_DEST:
        return {"bad_destination",
                "the HTTP destination of " + profile +
                    " cannot be used (not an http:// or https:// URL, or no host)",
                "give the profile an http:// or https:// URL in the service (callhome-sim: "
                "--profile NAME=URL)"};
    case CALL_HOME_CLIENT_ERR_BUILD_HTTP_MSG:
        return {"path_refused",
                "the HTTP request could not be built: " + path +
                    " must begin with \"/\" and stay below the destination (no \".\" or "
                    "\"..\" segment, no \"#\"), or the request is malformed",
                "give --text2 a path such as /upload"};
    // This code and the next two follow the progress of the HTTP exchange: no answer, an answer
    // that could not be read, then a complete answer with a failing status. A 404 from the server
    // thus ends up under "http_status".
    case CALL_HOME_CLIENT_ERR_SEND_HTTP_MSG:
        return {"destination_unreachable",
                "the HTTP request to the destination of " + profile +
                    " got no answer: the server is down or unreachable, its name does not "
                    "resolve, its certificate is not trusted, or it did not answer in time",
                "check that the server at the profile's URL runs and is reachable from the "
                "service (callhome-sim: its \"relay\" event names the cause)"};
    case CALL_HOME_CLIENT_ERR_PARSE_RESPONSE:
        return {"bad_response",
                "the destination's answer could not be read: it was cut off, or it is larger "
                "than the 65528 bytes a reply carries",
                "check the server at the profile's URL: its answer must be complete and at "
                "most 65528 bytes"};
    case CALL_HOME_CLIENT_ERR_PROCESS_REQUEST:
        return {"http_status",
                "the destination answered an HTTP status other than 2xx (its body, if any, is "
                "the answer data)",
                "check " + path +
                    " and the server's log (callhome-sim: the \"relay\" "
                    "event's http_status)"};
    case CALL_HOME_CLIENT_ERR_TRANSPORT_DISABLED:
        return {"client_transport_off", "the service's transport for client data is off",
                "turn it on in the service (callhome-sim: --client-transport on) and retry"};
    case CALL_HOME_CLIENT_ERR_CONFIG_NOT_READY:
        return {"config_not_ready", "the service's configuration is not ready yet",
                "retry when the service has finished starting (callhome-sim: --config-ready "
                "yes)"};
    // This code arrived inside a reply, so the exchange with the service did work. A failure on
    // this side of the exchange goes through explain_failed_exchange() instead.
    case CALL_HOME_CLIENT_ERR_IPC_CONNECT:
        return {"service_failed",
                "the service itself answered the code of a failed exchange with the service",
                "check the service's log, then retry"};
    default: break;
    }
    // The number is kept in the text because the reason is the same for all unrecognised codes: 15
    // and -7 both give "unknown_code".
    return {"unknown_code",
            "code " + std::to_string(code) + " is none of the relay's result codes 0 to 14",
            "check the service: this command and the library know no such code"};
}

int explain_relay_refusal(JsonObject *obj, int code, const std::string &message,
                          const RelayTexts &texts)
{
    const CodeExplanation e = explain_relay_code(code, texts);
    if (obj != nullptr) {
        json_object_set_string_member(obj, "reason", e.reason);
        // The remedy can quote the user's path, whose bytes need not be UTF-8; `reason` is a
        // literal and is stored directly.
        gchar *valid = g_utf8_make_valid(e.todo.c_str(), -1);
        json_object_set_string_member(obj, "remedy", valid);
        g_free(valid);
    }
    // The service's own message goes into the line for the operator but is not added to `obj`
    // here; the "error" member holds this command's account of the code.
    return explain(obj, "refused", e.what,
                   "the service answered code " + std::to_string(code) + ": " + e.what + "; " +
                       e.todo + " (its message: \"" + message + "\")",
                   kRefused);
}

int explain_refusal(JsonObject *obj, const std::string &shown)
{
    return explain(obj, "refused", "the service answered " + shown,
                   "the service refused: it answered " + shown, kRefused);
}

// Shared between the thread that owns the notice and the waiting thread. It lives on the heap and
// must outlast the waiting thread.
struct WaitNotice::Timer {
    std::mutex mu;
    std::condition_variable cv;
    // Guarded by `mu`. Being a flag and not just a signal, it is still seen when the notice ends
    // before the thread has begun to wait.
    bool done = false;
    std::thread thread;
};

WaitNotice::WaitNotice(const std::string &what, uint32_t units)
{
    // Returning here leaves `timer_` null, which tells the destructor that there is no thread to
    // stop.
    if (g_quiet || isatty(STDERR_FILENO) != 1) {
        return;
    }
    const uint64_t ms = units_ms(units);
    // Composed now and copied into the thread, which then needs neither `what` nor the
    // environment. With 10 units of 500 ms it reads "up to 5000 ms: 10 units of 500 ms".
    const std::string line = "waiting for " + what + " on " + runtime_dir() + " (up to " +
                             std::to_string(ms) + " ms: " + std::to_string(units) + " units of " +
                             unit_text() + ")";
    timer_ = new Timer;
    // The thread captures the Timer pointer, not `this`, and never touches the `thread` member
    // that is being assigned while it may already be running.
    timer_->thread = std::thread([t = timer_, line] {
        std::unique_lock<std::mutex> lock(t->mu);
        // Gives false when the second has passed with `done` still unset; the predicate also
        // absorbs spurious wake-ups. The line is printed with the mutex held, so the destructor
        // cannot finish until it is out, and it cannot land after later messages.
        if (!t->cv.wait_for(lock, std::chrono::seconds(1), [t] { return t->done; })) {
            say(line);
        }
    });
}

WaitNotice::~WaitNotice()
{
    if (timer_ == nullptr) {
        return;
    }
    {
        // The inner scope releases the mutex before the notification, so the woken thread can take
        // it at once.
        std::lock_guard<std::mutex> lock(timer_->mu);
        timer_->done = true;
    }
    timer_->cv.notify_one();
    // The join must come before the delete, since the thread uses the mutex and the condition
    // variable until it returns. The wake-up makes this quick: an operation that takes 20 ms does
    // not sit out the full second.
    timer_->thread.join();
    delete timer_;
}

} // namespace callhome_cli
