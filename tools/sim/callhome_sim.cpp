// callhome-sim: a stand-in for the device's call-home service on the local
// transport. It serves the service's three destinations, prints one JSON line
// per received message, answers requests as configured (or misbehaves on
// purpose), and sends privacy notifications and alert requests on command.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <glib.h>
#include <json-glib/json-glib.h>

#include "callhome.h"
#include "callhome_decode.h"
#include "vesk.h"
#include "vesk_local.h"

namespace {

// The terminating entry of an option table (GLib's macro is C-only).
constexpr GOptionEntry kOptionEnd = {nullptr, 0, 0, G_OPTION_ARG_NONE, nullptr, nullptr, nullptr};

using callhome_tools::Direction;

// Runs a single-threaded poll loop around a Simulator that owns the bound destinations. main turns
// the options into a Config, blocks the signals, binds, and then waits on the destinations, a
// signal descriptor and standard input together. A received message is counted, decoded, answered
// as the mode of its opcode says, and reported. Late answers wait in a list whose earliest due
// time sets the poll timeout. Commands change the same Config, so they affect the messages handled
// after them. Events go to standard output as one JSON line each.
enum class Mode { Normal, Silent, Late, Short, Garbage, Lie };

struct ModeName {
    Mode mode;
    const char *name;
};

// Both mode_name and parse_mode search this table, so a mode is printed and accepted under the
// same word. A mode without an entry here would print as "?" and could not be selected.
constexpr ModeName kModes[] = {
    {Mode::Normal, "normal"}, {Mode::Silent, "silent"},   {Mode::Late, "late"},
    {Mode::Short, "short"},   {Mode::Garbage, "garbage"}, {Mode::Lie, "lie"},
};

const char *mode_name(Mode m)
{
    for (const ModeName &e : kModes) {
        if (e.mode == m) {
            return e.name;
        }
    }
    return "?";
}

// The match is exact and case-sensitive: "late" is a mode, "Late" and "late " are not.
std::optional<Mode> parse_mode(const std::string &s)
{
    for (const ModeName &e : kModes) {
        if (s == e.name) {
            return e.mode;
        }
    }
    return std::nullopt;
}

// Accepts what strtoull reads in base 0, so "0x10" is 16, "010" is 8 and "10" is 10. The whole
// string must be the number, and it may not exceed `max`; anything else gives nullopt.
std::optional<uint64_t> parse_number(const std::string &s, uint64_t max)
{
    // strtoull would skip leading blanks and accept a sign, turning "-1" into the largest value
    // instead of failing, so these are refused beforehand.
    if (s.empty() || s[0] == '-' || s[0] == '+' || g_ascii_isspace(s[0])) {
        return std::nullopt;
    }
    // strtoull reports overflow only through errno and leaves errno alone on success, so an old
    // value has to be cleared first.
    errno = 0;
    char *end = nullptr;
    unsigned long long v = std::strtoull(s.c_str(), &end, 0);
    // `end` stops at the first character not used: "12x" leaves 'x' and "abc" leaves 'a', and both
    // are refused. The range check keeps the narrowing casts at the callers lossless.
    if (errno != 0 || *end != '\0' || v > max) {
        return std::nullopt;
    }
    return static_cast<uint64_t>(v);
}

std::optional<uint32_t> parse_opc(const std::string &s)
{
    uint32_t v = 0;
    if (!callhome_tools::parse_opcode(s.c_str(), &v)) {
        return std::nullopt;
    }
    return v;
}

// The three destinations of the service.
enum class Dest { NoReply, Client, Service };

// One bound destination. `handle` is -1 while it is not bound, which is what shut_down tests
// before closing it.
struct Served {
    Dest which;
    const char *label;
    vesk_addr addr;
    int32_t handle = -1;
};

// What a request at a destination is answered with.
enum class ReplyKind { None, Status, Word, Client, Enable };

// The destination is looked at before the opcode, so the same opcode can be answered at one
// destination and ignored at another: CLIENT_MSG gets a Client reply at the client destination and
// none at the service one. None overrules the configured mode, since handle_message tests it
// first.
ReplyKind reply_kind(Dest d, uint32_t opcode)
{
    switch (d) {
    case Dest::NoReply: return ReplyKind::None;
    case Dest::Service:
        switch (opcode) {
        case CALLHOME_OPC_ALERT:
        case CALLHOME_OPC_SERV_INFO_UPDATE:
        case CALLHOME_OPC_SERV_INFO_DELETE: return ReplyKind::Status;
        case CALLHOME_OPC_AG_TYPE_ADD:
        case CALLHOME_OPC_AG_TYPE_DELETE: return ReplyKind::Word;
        default: return ReplyKind::None;
        }
    case Dest::Client:
        switch (opcode) {
        case CALLHOME_OPC_CLIENT_MSG: return ReplyKind::Client;
        case CALLHOME_OPC_SERVICE_TURN_ON: return ReplyKind::Enable;
        default: return ReplyKind::None;
        }
    }
    return ReplyKind::None;
}

// The settings that options and commands share. The maps hold only the opcodes that were set
// explicitly; the *_for lookups supply the default for the rest, so an opcode without an entry is
// not an error.
struct Config {
    Mode default_mode = Mode::Normal;
    std::map<uint32_t, Mode> modes;
    std::map<uint32_t, uint32_t> statuses;
    std::map<uint32_t, std::string> texts;
    std::vector<uint8_t> answer_data;
    // Counted from the arrival of the request. main replaces this 0 before the Simulator is built.
    int64_t delay_ms = 0;
    // An upper bound, not an exact length: 100 here leaves a 4-byte reply at 4 bytes.
    uint32_t short_bytes = 2;
    uint32_t garbage_bytes = 16;
    uint64_t seed = 1;
    uint16_t privacy_value = 0;

    // A setting for the opcode wins over the default, whichever was given last. After "ALERT=late"
    // and then "silent", ALERT is still answered late and the other opcodes not at all.
    Mode mode_for(uint32_t opcode) const
    {
        auto it = modes.find(opcode);
        return it != modes.end() ? it->second : default_mode;
    }
    uint32_t status_for(uint32_t opcode) const
    {
        auto it = statuses.find(opcode);
        return it != statuses.end() ? it->second : 0u;
    }
    // An entry with an empty text counts as set and gives an empty text, not "OK".
    std::string text_for(uint32_t opcode) const
    {
        auto it = texts.find(opcode);
        return it != texts.end() ? it->second : std::string("OK");
    }
};

// "OPCODE=REST" split at the first '='; the opcode as number or name.
bool split_opcode_arg(const std::string &arg, uint32_t *opcode, std::string *rest)
{
    // Only the first '=' separates, so a text may contain more of them: "ALERT=a=b" sets the text
    // "a=b".
    size_t eq = arg.find('=');
    if (eq == std::string::npos) {
        return false;
    }
    // The outputs are written only after the opcode has parsed, so the caller's variables are
    // unchanged on failure. An empty rest passes here; whether it is acceptable is up to the
    // caller.
    auto opc = parse_opc(arg.substr(0, eq));
    if (!opc) {
        return false;
    }
    *opcode = *opc;
    *rest = arg.substr(eq + 1);
    return true;
}

// Applies one "[OPCODE=]MODE", "OPCODE=STATUS" or "OPCODE=TEXT" setting;
// the error text on failure.
std::optional<std::string> set_mode(Config &cfg, const std::string &arg)
{
    // The whole argument is tried as a mode name first; a bare mode changes the default and leaves
    // the settings of single opcodes in place.
    if (auto m = parse_mode(arg)) {
        cfg.default_mode = *m;
        return std::nullopt;
    }
    uint32_t opc = 0;
    std::string rest;
    if (!split_opcode_arg(arg, &opc, &rest)) {
        return "mode \"" + arg + "\" is neither MODE nor OPCODE=MODE";
    }
    auto m = parse_mode(rest);
    if (!m) {
        return "unknown mode \"" + rest + "\"";
    }
    // Assignment replaces an earlier setting for the same opcode, so the last one given counts.
    cfg.modes[opc] = *m;
    return std::nullopt;
}

// Returns the error text, or nullopt on success, as set_mode and set_text do, so that main and
// run_command can treat the three alike. The configuration is left unchanged on failure.
std::optional<std::string> set_status(Config &cfg, const std::string &arg)
{
    uint32_t opc = 0;
    std::string rest;
    if (!split_opcode_arg(arg, &opc, &rest)) {
        return "status \"" + arg + "\" is not OPCODE=STATUS";
    }
    // An empty status, as in "ALERT=", fails here because parse_number refuses an empty string.
    auto v = parse_number(rest, UINT32_MAX);
    if (!v) {
        return "status \"" + rest + "\" is not a 32-bit number";
    }
    cfg.statuses[opc] = static_cast<uint32_t>(*v);
    return std::nullopt;
}

// The text is stored as it stands, blanks included, and may be empty; "ALERT=" leads to a status
// reply whose text is just the terminator.
std::optional<std::string> set_text(Config &cfg, const std::string &arg)
{
    uint32_t opc = 0;
    std::string rest;
    if (!split_opcode_arg(arg, &opc, &rest)) {
        return "text \"" + arg + "\" is not OPCODE=TEXT";
    }
    cfg.texts[opc] = rest;
    return std::nullopt;
}

// Uses the monotonic clock because due times are compared with it later: setting the system's date
// must not release late answers early or hold them back. The values mean nothing as a time of day.
int64_t now_ms()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// The transport's unit of time, read as the transport reads it.
int64_t transport_unit_ms()
{
    const char *env = std::getenv("VESK_LOCAL_TIME_UNIT_MS");
    if (env == nullptr) {
        return 1000;
    }
    // Zero, malformed text and values above one day in milliseconds fall back to 1000, as an unset
    // variable does. The result is therefore at least 1, and 200 units still fit an int64_t with
    // ease.
    auto v = parse_number(env, 86400000);
    return v && *v >= 1 ? static_cast<int64_t>(*v) : 1000;
}

// Appends the most significant byte first, whatever the host's byte order: 1005 becomes 00 00 03
// ED.
void put_u32(std::vector<uint8_t> &out, uint32_t v)
{
    out.push_back(static_cast<uint8_t>(v >> 24));
    out.push_back(static_cast<uint8_t>(v >> 16));
    out.push_back(static_cast<uint8_t>(v >> 8));
    out.push_back(static_cast<uint8_t>(v));
}

// Pads to 16 digits, so 0x42 becomes "0x0000000000000042". The text needs 19 bytes with its
// terminator. Identifiers go out as strings because many JSON readers lose precision above 53
// bits.
std::string hex_id(uint64_t v)
{
    char buf[24];
    std::snprintf(buf, sizeof buf, "0x%016llx", static_cast<unsigned long long>(v));
    return buf;
}

// One output line under construction.
class Event {
public:
    // Sets the time when the event is begun, not when it is printed; handle_message begins its
    // event before sending an answer. The strings can be freed at once because the JSON object
    // keeps copies.
    explicit Event(const char *kind) : obj_(json_object_new())
    {
        GDateTime *t = g_date_time_new_now_utc();
        gchar *iso = g_date_time_format_iso8601(t);
        json_object_set_string_member(obj_, "time", iso);
        g_free(iso);
        g_date_time_unref(t);
        json_object_set_string_member(obj_, "event", kind);
    }
    // The object holds one reference that the destructor releases; a copy would release it a
    // second time.
    Event(const Event &) = delete;
    Event &operator=(const Event &) = delete;
    ~Event() { json_object_unref(obj_); }

    // Lends the object for adding members. The reference stays with the Event, so callers must not
    // release it.
    JsonObject *obj() const { return obj_; }

    // The line and its newline go out in one write and are flushed at once, so a program reading
    // through a pipe sees the event without waiting for a buffer to fill. Nothing is printed
    // unless this is called.
    void emit()
    {
        std::string line = callhome_tools::to_json_line(obj_);
        line.push_back('\n');
        std::fwrite(line.data(), 1, line.size(), stdout);
        std::fflush(stdout);
    }

private:
    JsonObject *obj_;
};

// Returns a new object that the caller owns; the callers hand it on to a JSON array or member,
// which takes over the reference. Without a label, "name" is present as null rather than left out,
// so the shape stays the same.
JsonObject *addr_object(const vesk_addr &a, const char *label)
{
    JsonObject *o = json_object_new();
    json_object_set_int_member(o, "node", a.node);
    json_object_set_int_member(o, "ap", a.ap);
    if (label != nullptr) {
        json_object_set_string_member(o, "name", label);
    } else {
        json_object_set_null_member(o, "name");
    }
    return o;
}

// A received request whose answer is due later; its record is held until then.
struct Pending {
    // On the now_ms clock.
    int64_t due_ms;
    // An index into served_, used for both the sending and the dropping of the record.
    size_t served;
    vesk_msg request;
    uint32_t opcode;
    uint32_t token;
    // Built when the request arrives, so a later "status", "text" or "mode" command does not
    // change an answer already waiting.
    std::vector<uint8_t> reply;
};

// Owns the destination handles and the records of requests waiting for a late answer. bind_all
// must succeed before the methods that receive or send are used, and shut_down ends that use. The
// index of a destination in served_ also serves for session_fds, drain, Pending and by_dest_, so
// the list must keep its order and size.
class Simulator {
public:
    explicit Simulator(Config cfg) : cfg_(std::move(cfg))
    {
        // service() picks the third entry by position and by_dest_ has exactly three counters, so
        // reordering or extending this list means changing both.
        served_ = {
            {Dest::NoReply, "noreply", {0xFE000001u, 0x42u}},
            {Dest::Client, "client", {0xFE000000u, 0x58Du}},
            {Dest::Service, "service", {0xFE000000u, 0u}},
        };
    }

    // Covers the path on which bind_all fails halfway and main returns at once: the destinations
    // bound so far are still closed.
    ~Simulator() { shut_down(); }

    // Binds in list order and stops at the first failure. The handles obtained by then are kept
    // for shut_down to close.
    bool bind_all()
    {
        for (Served &s : served_) {
            vesk_bind_addr addr{};
            // The bind address takes the node as bytes, most significant first: 0xFE000001 becomes
            // FE 00 00 01.
            addr.bytes[0] = static_cast<uint8_t>(s.addr.node >> 24);
            addr.bytes[1] = static_cast<uint8_t>(s.addr.node >> 16);
            addr.bytes[2] = static_cast<uint8_t>(s.addr.node >> 8);
            addr.bytes[3] = static_cast<uint8_t>(s.addr.node);
            s.handle = vesk_bind(VESK_LOCAL_BIND_SERVE, static_cast<int32_t>(s.addr.ap), &addr,
                                 "callhome-sim");
            if (s.handle == -1) {
                std::fprintf(stderr,
                             "callhome-sim: cannot serve the %s destination (node 0x%08x, "
                             "access point 0x%x): another simulator serves it, or the runtime "
                             "directory was refused\n",
                             s.label, s.addr.node, s.addr.ap);
                return false;
            }
        }
        return true;
    }

    // Tells a program that started the simulator when it may begin sending, so main calls it only
    // after bind_all has succeeded for the three destinations.
    void announce_ready()
    {
        Event e("ready");
        // JSON numbers are decimal: node 0xFE000000 appears as 4261412864 in the destinations
        // below.
        json_object_set_int_member(e.obj(), "pid", getpid());
        JsonArray *dests = json_array_new();
        for (const Served &s : served_) {
            json_array_add_object_element(dests, addr_object(s.addr, s.label));
        }
        json_object_set_array_member(e.obj(), "destinations", dests);
        json_object_set_int_member(e.obj(), "unit_ms", transport_unit_ms());
        json_object_set_string_member(e.obj(), "mode", mode_name(cfg_.default_mode));
        e.emit();
    }

    // One entry per destination in the order of served_, so main can pass the position of a ready
    // descriptor straight to drain.
    std::vector<pollfd> session_fds() const
    {
        std::vector<pollfd> fds;
        for (const Served &s : served_) {
            fds.push_back({vesk_local_fd(s.handle), POLLIN, 0});
        }
        return fds;
    }

    // Takes every message waiting at destination `i`.
    void drain(size_t i)
    {
        // The bound keeps a sender that never pauses from holding the loop here, away from the
        // other destinations, due answers, signals and commands. Messages left over are taken on a
        // later pass.
        for (int n = 0; n < 4096; ++n) {
            uint32_t options[VESK_RECV_OPTION_WORDS] = {};
            options[0] = 1; // word 2 = 0: do not wait; word 3 = 0: any message
            vesk_msg msg{};
            // The receive does not wait, so -1 is the normal way out once the queue is empty;
            // other failures end the round in the same way.
            if (vesk_recv(served_[i].handle, &msg, options) == -1) {
                return;
            }
            handle_message(i, msg);
        }
    }

    // Milliseconds until the next late answer is due; -1 when none is.
    int next_timeout_ms() const
    {
        if (pending_.empty()) {
            return -1;
        }
        // The list is in order of arrival, and the delays may differ, so the whole of it is
        // searched for the earliest time.
        int64_t due = pending_.front().due_ms;
        for (const Pending &p : pending_) {
            due = std::min(due, p.due_ms);
        }
        int64_t wait = due - now_ms();
        // An answer already overdue must give 0, because poll takes a negative timeout as "wait
        // without limit".
        if (wait < 0) {
            return 0;
        }
        // Capping the wait keeps the cast to int in range. Waking early does no harm: with 70000
        // ms to go, poll returns after 60000, nothing is due yet, and the next wait is 10000.
        return wait > 60000 ? 60000 : static_cast<int>(wait);
    }

    void send_due_answers()
    {
        // The time is read once, so the round works against a fixed limit and ends even if sending
        // is slow.
        const int64_t now = now_ms();
        // The index advances only past entries that stay. After an erase the next entry has moved
        // to position i and is looked at there.
        for (size_t i = 0; i < pending_.size();) {
            if (pending_[i].due_ms > now) {
                ++i;
                continue;
            }
            // Copied out first, because the erase overwrites or destroys the element in the list.
            Pending p = pending_[i];
            pending_.erase(pending_.begin() + static_cast<std::ptrdiff_t>(i));
            // Tried once only: the entry has left the list already, and a failure shows up as -1
            // in the event's "result".
            int32_t r = send_answer(p.served, p.request, p.opcode, p.reply);
            Event e("answered");
            json_object_set_int_member(e.obj(), "token", p.token);
            json_object_set_int_member(e.obj(), "opcode", p.opcode);
            json_object_set_int_member(e.obj(), "result", r);
            e.emit();
            // The record has to outlive the send, which refers to the request being answered, and
            // is released whether or not the send worked.
            vesk_drop(served_[p.served].handle, &p.request);
        }
    }

    void send_privacy(uint16_t value)
    {
        // Two zero bytes, then the value with its high byte first: 0x0102 is sent as 00 00 01 02.
        uint8_t payload[4] = {0, 0, static_cast<uint8_t>(value >> 8),
                              static_cast<uint8_t>(value & 0xFFu)};
        const vesk_addr to{VESK_LOCAL_NODE_SUBSCRIBERS, 0};
        int32_t reached = vesk_send(service().handle, &to, CALLHOME_OPC_PRIVACY_NOTIFY, payload,
                                    sizeof payload, nullptr, nullptr, 0);
        Event e("privacy_sent");
        json_object_set_int_member(e.obj(), "value", value);
        // The return value of vesk_send as it is, so a failed send is reported as -1 and not
        // hidden as 0.
        json_object_set_int_member(e.obj(), "reached", reached);
        e.emit();
    }

    // Asks every session subscribed to `opcode` for an alert record; the
    // answers arrive with opcode 0 at the service destination.
    void send_request(uint32_t opcode)
    {
        // Addressed to subscribers, not to a single session; the opcode sent is what selects them.
        const vesk_addr to{VESK_LOCAL_NODE_SUBSCRIBERS, 0};
        vesk_msg sent{};
        int32_t reached =
            vesk_send(service().handle, &to, opcode, nullptr, 0, &sent, nullptr, 0);
        uint32_t token = 0;
        // The sent record is used and dropped only after a successful send. On failure the event
        // carries token 0 along with "reached" -1.
        if (reached != -1) {
            token = vesk_rr_token_get(&sent);
            vesk_drop(service().handle, &sent);
        }
        Event e("request_sent");
        json_object_set_int_member(e.obj(), "opcode", opcode);
        json_object_set_int_member(e.obj(), "token", token);
        json_object_set_int_member(e.obj(), "reached", reached);
        e.emit();
    }

    // `kind` names the event: "stats" for the command, "stopped" for the last line before the end.
    // The counters are not reset, so successive lines show running totals.
    void print_stats(const char *kind)
    {
        Event e(kind);
        json_object_set_int_member(e.obj(), "received", static_cast<gint64>(received_));
        json_object_set_int_member(e.obj(), "undecodable", static_cast<gint64>(undecodable_));
        json_object_set_int_member(e.obj(), "answered", static_cast<gint64>(answered_));
        JsonObject *by_opc = json_object_new();
        for (const auto &[opc, n] : by_opcode_) {
            const char *name = callhome_tools::opcode_name(opc);
            // An opcode without a name is listed under its 16-digit hexadecimal form, so unknown
            // ones stay apart instead of sharing one entry.
            std::string key = name != nullptr ? name : hex_id(opc);
            json_object_set_int_member(by_opc, key.c_str(), static_cast<gint64>(n));
        }
        json_object_set_object_member(e.obj(), "by_opcode", by_opc);
        JsonObject *by_dest = json_object_new();
        for (size_t i = 0; i < served_.size(); ++i) {
            json_object_set_int_member(by_dest, served_[i].label,
                                       static_cast<gint64>(by_dest_[i]));
        }
        json_object_set_object_member(e.obj(), "by_destination", by_dest);
        json_object_set_int_member(e.obj(), "dropped_datagrams",
                                   static_cast<gint64>(vesk_local_dropped_datagrams()));
        e.emit();
    }

    // Gives out the live settings; a change made through it applies from the next message on,
    // without any further call.
    Config &config() { return cfg_; }

    // May be called more than once: the list is emptied and closed handles are set to -1, so the
    // destructor finds nothing left after main's own call.
    void shut_down()
    {
        // Waiting answers are discarded unsent. Their records are dropped before the closing
        // below, since dropping needs the handle of the destination they came from.
        for (Pending &p : pending_) {
            vesk_drop(served_[p.served].handle, &p.request);
        }
        pending_.clear();
        for (Served &s : served_) {
            if (s.handle != -1) {
                vesk_local_close(s.handle);
                s.handle = -1;
            }
        }
    }

private:
    // The session that notifications and alert requests are sent from. The position depends on the
    // order set in the constructor.
    Served &service() { return served_[2]; }

    // Puts the status first and lets the kind decide what follows. Status 0 with the text "OK"
    // gives 00 00 00 00 4F 4B 00; three data bytes in a Client reply give the status, 00 00 00 03
    // and the three bytes.
    std::vector<uint8_t> normal_reply(ReplyKind kind, uint32_t opcode) const
    {
        std::vector<uint8_t> out;
        put_u32(out, cfg_.status_for(opcode));
        switch (kind) {
        case ReplyKind::Status: {
            std::string text = cfg_.text_for(opcode);
            out.insert(out.end(), text.begin(), text.end());
            out.push_back(0);
            break;
        }
        case ReplyKind::Client:
            put_u32(out, static_cast<uint32_t>(cfg_.answer_data.size()));
            out.insert(out.end(), cfg_.answer_data.begin(), cfg_.answer_data.end());
            break;
        case ReplyKind::Word:
        case ReplyKind::Enable:
        case ReplyKind::None: break;
        }
        return out;
    }

    // The same seed, token and length give the same bytes. Adding the token makes the starting
    // state differ between requests with different tokens.
    std::vector<uint8_t> garbage(uint32_t token) const
    {
        // xorshift64*, seeded per request, so a run can be repeated exactly.
        uint64_t x = cfg_.seed * 0x9E3779B97F4A7C15ull + token + 1;
        std::vector<uint8_t> out(cfg_.garbage_bytes);
        // Each byte is the top eight bits of the multiplied state, and the state carries over to
        // the next byte. Starting from state 1, the first byte is 0x47.
        for (uint8_t &b : out) {
            x ^= x >> 12;
            x ^= x << 25;
            x ^= x >> 27;
            b = static_cast<uint8_t>((x * 0x2545F4914F6CDD1Dull) >> 56);
        }
        return out;
    }

    // Builds the correct reply first and then spoils it, so the misbehaving modes also reflect the
    // configured status, text and data, except Garbage, which discards them.
    std::vector<uint8_t> reply_for(ReplyKind kind, uint32_t opcode, Mode mode, uint32_t token) const
    {
        std::vector<uint8_t> reply = normal_reply(kind, opcode);
        switch (mode) {
        case Mode::Short:
            // The check matters because resize would otherwise pad a reply shorter than the limit
            // with zero bytes.
            if (reply.size() > cfg_.short_bytes) {
                reply.resize(cfg_.short_bytes);
            }
            break;
        case Mode::Garbage: reply = garbage(token); break;
        case Mode::Lie:
            // A Status reply has at least five bytes, four of status and the terminator, so there
            // is always a last byte to remove. Word and Enable replies carry neither a text nor a
            // length and go out unchanged.
            if (kind == ReplyKind::Status) {
                reply.pop_back(); // the text without its terminator
            } else if (kind == ReplyKind::Client) {
                uint32_t n = static_cast<uint32_t>(cfg_.answer_data.size()) + 1000u;
                // Overwrites the length in bytes 4 to 7, just after the status. With 5 bytes of
                // data, n is 1005 and the field reads 00 00 03 ED.
                reply[4] = static_cast<uint8_t>(n >> 24);
                reply[5] = static_cast<uint8_t>(n >> 16);
                reply[6] = static_cast<uint8_t>(n >> 8);
                reply[7] = static_cast<uint8_t>(n);
            }
            break;
        case Mode::Normal:
        case Mode::Silent:
        case Mode::Late: break;
        }
        return reply;
    }

    // Passes the request along with the reply so that the transport can relate the two; the
    // request's record must still be held at this point. It is not dropped here: that is left to
    // the caller.
    int32_t send_answer(size_t served, const vesk_msg &request, uint32_t opcode,
                        const std::vector<uint8_t> &reply)
    {
        const Served &s = served_[served];
        // An empty reply is possible, with a short or garbage length of 0, and is then passed as a
        // null pointer with size 0.
        int32_t r = vesk_send(s.handle, &s.addr, opcode, reply.empty() ? nullptr : reply.data(),
                              static_cast<uint32_t>(reply.size()), nullptr, &request, 0);
        // Counts the sends that succeeded, for immediate and late answers alike.
        if (r != -1) {
            ++answered_;
        }
        return r;
    }

    // Takes charge of `msg`: on return it has either been dropped or been stored in pending_, so
    // the caller must not use it again. The event is begun first and printed last, because it also
    // tells how the message was answered.
    void handle_message(size_t i, vesk_msg &msg)
    {
        const Served &s = served_[i];
        const uint32_t opcode = vesk_opc_get(&msg);
        const uint32_t token = vesk_local_token(&msg);
        const auto *payload = static_cast<const uint8_t *>(vesk_payload_get(&msg));
        const uint32_t size = vesk_payload_size(&msg);

        // Counted before decoding, so the totals include messages that cannot be decoded and those
        // that get no answer.
        ++received_;
        ++by_opcode_[opcode];
        ++by_dest_[i];

        Event e("received");
        json_object_set_string_member(e.obj(), "sender", hex_id(vesk_local_sender(&msg)).c_str());
        json_object_set_object_member(e.obj(), "destination", addr_object(s.addr, s.label));
        json_object_set_int_member(e.obj(), "token", token);
        json_object_set_boolean_member(e.obj(), "is_answer", vesk_local_is_answer(&msg) == 1);
        // A payload that cannot be decoded is only counted; the answer is chosen by opcode and
        // destination and goes out regardless.
        if (!callhome_tools::decode_into(e.obj(), opcode, payload, size, Direction::Request)) {
            ++undecodable_;
        }

        const ReplyKind kind = reply_kind(s.which, opcode);
        const Mode mode = cfg_.mode_for(opcode);
        bool keep_record = false;
        // Tested before the mode, so an opcode that gets no answer is reported with a null
        // "answer" even if it is set to silent or late.
        if (kind == ReplyKind::None) {
            json_object_set_null_member(e.obj(), "answer");
        } else if (mode == Mode::Silent) {
            JsonObject *a = json_object_new();
            json_object_set_string_member(a, "mode", mode_name(mode));
            // Sets deliberate silence apart from the null above: here an answer would have been
            // due.
            json_object_set_boolean_member(a, "sent", false);
            json_object_set_object_member(e.obj(), "answer", a);
        } else {
            std::vector<uint8_t> reply = reply_for(kind, opcode, mode, token);
            JsonObject *a = json_object_new();
            json_object_set_string_member(a, "mode", mode_name(mode));
            if (mode == Mode::Late) {
                json_object_set_int_member(a, "deferred_ms", cfg_.delay_ms);
                // Copies the message record into the list, and keep_record then stops the drop at
                // the end; dropping it here would leave the late answer without its request.
                pending_.push_back({now_ms() + cfg_.delay_ms, i, msg, opcode, token, reply});
                keep_record = true;
            } else {
                int32_t r = send_answer(i, msg, opcode, reply);
                json_object_set_int_member(a, "result", r);
            }
            // Decodes the bytes actually built, spoiled or not, so the event shows what the
            // requester gets. In late mode it shows what is going to be sent.
            callhome_tools::decode_into(a, opcode, reply.data(), reply.size(), Direction::Reply);
            json_object_set_object_member(e.obj(), "answer", a);
        }
        // Printed after the sending, so the requester may have the answer before this line
        // appears.
        e.emit();
        if (!keep_record) {
            vesk_drop(s.handle, &msg);
        }
    }

    Config cfg_;
    std::vector<Served> served_;
    std::vector<Pending> pending_;
    uint64_t received_ = 0;
    uint64_t undecodable_ = 0;
    uint64_t answered_ = 0;
    std::map<uint32_t, uint64_t> by_opcode_;
    // Indexed like served_.
    uint64_t by_dest_[3] = {0, 0, 0};
};

// For mistakes in commands, which leave the simulator running; wrong arguments at the start go
// through usage_error instead.
void report_error(const std::string &what)
{
    Event e("error");
    json_object_set_string_member(e.obj(), "message", what.c_str());
    e.emit();
}

// One control command from standard input; false when it asks to stop.
bool run_command(Simulator &sim, const std::string &line)
{
    std::string cmd = line;
    std::string arg;
    // Only the first blank separates, so "text ALERT=not now" keeps "not now" whole. A second
    // blank after the command would become part of the argument.
    size_t sp = line.find(' ');
    if (sp != std::string::npos) {
        cmd = line.substr(0, sp);
        arg = line.substr(sp + 1);
    }
    // Ignores empty lines, and also lines that begin with a blank, since nothing stands before it.
    if (cmd.empty()) {
        return true;
    }
    if (cmd == "quit") {
        return false;
    }
    if (cmd == "stats") {
        sim.print_stats("stats");
        return true;
    }
    if (cmd == "privacy") {
        // A bare "privacy" sends the configured value, the same one that SIGUSR1 sends. An
        // explicit value is used once and not stored.
        auto v = arg.empty() ? std::optional<uint64_t>(sim.config().privacy_value)
                             : parse_number(arg, UINT16_MAX);
        if (!v) {
            report_error("privacy: \"" + arg + "\" is not a 16-bit value");
        } else {
            sim.send_privacy(static_cast<uint16_t>(*v));
        }
        return true;
    }
    if (cmd == "request") {
        auto opc = arg.empty() ? std::optional<uint32_t>(CALLHOME_OPC_ALERT) : parse_opc(arg);
        if (!opc) {
            report_error("request: \"" + arg + "\" is not an opcode");
        } else {
            sim.send_request(*opc);
        }
        return true;
    }
    // The remaining commands change settings and share one ending: an error text is reported, and
    // none means the change was made and is confirmed by a "set" event with the whole line.
    std::optional<std::string> err;
    if (cmd == "mode") {
        err = set_mode(sim.config(), arg);
    } else if (cmd == "status") {
        err = set_status(sim.config(), arg);
    } else if (cmd == "text") {
        err = set_text(sim.config(), arg);
    } else {
        err = "unknown command \"" + cmd + "\"";
    }
    if (err) {
        report_error(*err);
    } else {
        Event e("set");
        json_object_set_string_member(e.obj(), "command", line.c_str());
        e.emit();
    }
    return true;
}

// Reads complete lines from standard input without ever blocking the loop.
class LineReader {
public:
    // false at end of input.
    bool read_some(std::vector<std::string> &lines)
    {
        char buf[4096];
        // Reads once per call, and main calls it only after poll has reported the input, so the
        // call does not wait for a full line.
        ssize_t n = read(STDIN_FILENO, buf, sizeof buf);
        if (n < 0) {
            // An interruption or a lack of data is not the end of the input; other read errors are
            // treated as the end.
            return errno == EINTR || errno == EAGAIN;
        }
        if (n == 0) {
            return false;
        }
        for (ssize_t i = 0; i < n; ++i) {
            char c = buf[i];
            if (c == '\n') {
                // A line that was too long is dropped as a whole instead of being run in its first
                // 4096 bytes, which could be a different valid command.
                if (overlong_) {
                    report_error("control line longer than 4096 bytes ignored");
                } else {
                    // Lets lines ending in CR LF work; otherwise "quit\r" would be an unknown
                    // command.
                    if (!partial_.empty() && partial_.back() == '\r') {
                        partial_.pop_back();
                    }
                    lines.push_back(partial_);
                }
                // Both are reset at each newline, so an overlong line does not affect the one
                // after it.
                partial_.clear();
                overlong_ = false;
            } else if (partial_.size() < 4096) {
                partial_.push_back(c);
            } else {
                overlong_ = true;
            }
        }
        return true;
    }

private:
    // Holds the start of a line between reads: "sta" in one read and "ts\n" in the next give
    // "stats". Text still here at the end of input is never run.
    std::string partial_;
    bool overlong_ = false;
};

// Takes the length from GLib and not from a terminator, so files with zero bytes are read in full.
// `out` changes only on success; on failure the reason is printed here and main adds its own
// message.
bool read_file(const char *path, std::vector<uint8_t> &out)
{
    gchar *data = nullptr;
    gsize len = 0;
    GError *err = nullptr;
    if (!g_file_get_contents(path, &data, &len, &err)) {
        std::fprintf(stderr, "callhome-sim: %s\n", err->message);
        g_error_free(err);
        return false;
    }
    out.assign(reinterpret_cast<uint8_t *>(data), reinterpret_cast<uint8_t *>(data) + len);
    g_free(data);
    return true;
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
    "  privacy_sent, request_sent, set, stats, error, stopped\n"
    "\n"
    "Answers: ALERT, SERV_INFO_UPDATE, SERV_INFO_DELETE at the service\n"
    "destination get a status reply (status, text); AG_TYPE_ADD/AG_TYPE_DELETE\n"
    "a 4-byte result; CLIENT_MSG at the client destination a status, length and\n"
    "answer data; SERVICE_TURN_ON a 4-byte status. Nothing at the no-reply\n"
    "destination is ever answered. Statuses default to 0, texts to \"OK\".\n"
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
    "Commands, one per line on standard input:\n"
    "  privacy [VALUE]      privacy notification to every subscribed session\n"
    "                       (VALUE defaults to --privacy-value)\n"
    "  request [OPCODE]     an empty alert request to every session subscribed\n"
    "                       to OPCODE (default ALERT); answers arrive as opcode 0\n"
    "  mode [OPCODE=]MODE   status OPCODE=N   text OPCODE=TEXT\n"
    "  stats                counters so far\n"
    "  quit                 stop, as on SIGINT or SIGTERM\n"
    "SIGUSR1 sends a privacy notification with --privacy-value. End of input\n"
    "only stops the reading of commands. OPCODE is a number (0x... allowed) or\n"
    "a name such as ALERT or CLIENT_MSG.\n"
    "\n"
    "Environment: VESK_LOCAL_DIR (runtime directory), VESK_LOCAL_TIME_UNIT_MS.\n"
    "Exit status: 0 after a clean stop, 1 when the destinations cannot be\n"
    "served, 2 for wrong arguments.";

// Returns the exit status for wrong arguments, so that main can report and leave in one statement.
int usage_error(const std::string &msg)
{
    std::fprintf(stderr, "callhome-sim: %s\n", msg.c_str());
    return 2;
}

} // namespace

int main(int argc, char **argv)
{
    gchar **modes = nullptr;
    gchar **statuses = nullptr;
    gchar **texts = nullptr;
    gchar *answer_data = nullptr;
    gchar *answer_file = nullptr;
    // -1 stands for "not given", because 0 is a valid delay and the default depends on the
    // transport's unit.
    gint64 delay_ms = -1;
    gint64 short_bytes = 2;
    gint64 garbage_bytes = 16;
    gint64 seed = 1;
    gint64 privacy_value = 0;
    const GOptionEntry entries[] = {
        {"mode", 'm', 0, G_OPTION_ARG_STRING_ARRAY, &modes, "Answer mode, for all or one opcode",
         "[OPCODE=]MODE"},
        {"status", 's', 0, G_OPTION_ARG_STRING_ARRAY, &statuses, "Status answered to an opcode",
         "OPCODE=N"},
        {"text", 't', 0, G_OPTION_ARG_STRING_ARRAY, &texts, "Status text answered to an opcode",
         "OPCODE=TEXT"},
        {"answer-data", 'd', 0, G_OPTION_ARG_STRING, &answer_data,
         "Answer data of client messages", "TEXT"},
        {"answer-file", 'f', 0, G_OPTION_ARG_FILENAME, &answer_file,
         "Answer data of client messages, from a file", "PATH"},
        {"delay-ms", 0, 0, G_OPTION_ARG_INT64, &delay_ms,
         "Delay of late answers (default: 200 transport units, past the library's limit)",
         "MS"},
        {"short-bytes", 0, 0, G_OPTION_ARG_INT64, &short_bytes,
         "Length of short answers (default 2)", "N"},
        {"garbage-bytes", 0, 0, G_OPTION_ARG_INT64, &garbage_bytes,
         "Length of garbage answers (default 16)", "N"},
        {"seed", 0, 0, G_OPTION_ARG_INT64, &seed, "Seed of garbage answers (default 1)", "N"},
        {"privacy-value", 'p', 0, G_OPTION_ARG_INT64, &privacy_value,
         "Value sent on SIGUSR1 and by a bare \"privacy\" (default 0)", "N"},
        kOptionEnd,
    };
    GOptionContext *ctx = g_option_context_new("- call-home service simulator");
    g_option_context_set_description(ctx, kDescription);
    g_option_context_add_main_entries(ctx, entries, nullptr);
    GError *err = nullptr;
    // GLib removes the options it knows from argv, so what remains after the program name is an
    // unexpected argument.
    bool parsed = g_option_context_parse(ctx, &argc, &argv, &err);
    g_option_context_free(ctx);

    Config cfg;
    std::string problem;
    // The first problem found is kept: the chain stops at it, and the loops below run only while
    // `problem` is empty.
    if (!parsed) {
        problem = err->message;
        g_error_free(err);
    } else if (argc > 1) {
        problem = std::string("unexpected argument \"") + argv[1] + "\"";
    } else if (answer_data != nullptr && answer_file != nullptr) {
        problem = "give --answer-data or --answer-file, not both";
    } else if (short_bytes < 0 || short_bytes > 65536 || garbage_bytes < 0 ||
               garbage_bytes > 65536) {
        problem = "--short-bytes and --garbage-bytes take 0 to 65536";
    } else if (privacy_value < 0 || privacy_value > UINT16_MAX) {
        problem = "--privacy-value takes 0 to 65535";
    } else if (delay_ms < -1 || delay_ms > 86400000) {
        problem = "--delay-ms takes 0 to 86400000";
    }
    // The array stays null if the option was not given and ends in a null pointer otherwise.
    // Settings apply in the order given, so a later one for the same opcode replaces an earlier
    // one.
    for (gchar **p = modes; problem.empty() && p != nullptr && *p != nullptr; ++p) {
        if (auto e = set_mode(cfg, *p)) {
            problem = *e;
        }
    }
    for (gchar **p = statuses; problem.empty() && p != nullptr && *p != nullptr; ++p) {
        if (auto e = set_status(cfg, *p)) {
            problem = *e;
        }
    }
    for (gchar **p = texts; problem.empty() && p != nullptr && *p != nullptr; ++p) {
        if (auto e = set_text(cfg, *p)) {
            problem = *e;
        }
    }
    if (problem.empty() && answer_data != nullptr) {
        cfg.answer_data.assign(answer_data, answer_data + std::strlen(answer_data));
    }
    if (problem.empty() && answer_file != nullptr && !read_file(answer_file, cfg.answer_data)) {
        problem = "cannot read --answer-file";
    }
    // With the usual unit of 1000 ms the default comes to 200000 ms.
    cfg.delay_ms = delay_ms >= 0 ? delay_ms : 200 * transport_unit_ms();
    // These casts also run when a value was out of range, but then `problem` is set and the
    // function returns before the configuration is used.
    cfg.short_bytes = static_cast<uint32_t>(short_bytes);
    cfg.garbage_bytes = static_cast<uint32_t>(garbage_bytes);
    cfg.seed = static_cast<uint64_t>(seed);
    cfg.privacy_value = static_cast<uint16_t>(privacy_value);
    // The settings were copied into `cfg` or `problem`, so GLib's strings can be freed before
    // either is used.
    g_strfreev(modes);
    g_strfreev(statuses);
    g_strfreev(texts);
    g_free(answer_data);
    g_free(answer_file);
    if (!problem.empty()) {
        return usage_error(problem);
    }

    // Signals arrive as readable data on a descriptor, handled in the loop.
    sigset_t sigs;
    sigemptyset(&sigs);
    sigaddset(&sigs, SIGINT);
    sigaddset(&sigs, SIGTERM);
    sigaddset(&sigs, SIGUSR1);
    // Without blocking, the default action of these signals would end the process before the
    // descriptor could report them. One that arrives during the start stays pending until the loop
    // reads it.
    sigprocmask(SIG_BLOCK, &sigs, nullptr);
    // Writing to a pipe whose reader has gone then fails with an error instead of killing the
    // process.
    signal(SIGPIPE, SIG_IGN);
    int sfd = signalfd(-1, &sigs, SFD_CLOEXEC);
    if (sfd == -1) {
        std::perror("callhome-sim: signalfd");
        return 1;
    }

    int status = 0;
    {
        Simulator sim(std::move(cfg));
        if (!sim.bind_all()) {
            close(sfd);
            return 1;
        }
        sim.announce_ready();
        LineReader reader;
        bool stdin_open = true;
        bool running = true;
        while (running) {
            // Rebuilt on each pass. The positions are fixed: the destinations first, then the
            // signal descriptor, then standard input.
            std::vector<pollfd> fds = sim.session_fds();
            const size_t n_sessions = fds.size();
            fds.push_back({sfd, POLLIN, 0});
            // poll skips negative descriptors. At the end of input the descriptor would be ready
            // at once each time and make the loop spin, while the entry itself must stay to keep
            // the positions.
            fds.push_back({stdin_open ? STDIN_FILENO : -1, POLLIN, 0});
            // The timeout is -1 when no late answer waits, so an idle simulator sleeps until
            // something arrives.
            int rc = poll(fds.data(), fds.size(), sim.next_timeout_ms());
            if (rc < 0) {
                if (errno == EINTR) {
                    continue;
                }
                std::perror("callhome-sim: poll");
                status = 1;
                break;
            }
            for (size_t i = 0; i < n_sessions; ++i) {
                // Any condition counts, not just POLLIN; drain returns at once if there is nothing
                // to take.
                if (fds[i].revents != 0) {
                    sim.drain(i);
                }
            }
            // Runs on each pass, not only after a timeout, so steady traffic does not hold back
            // answers that are due.
            sim.send_due_answers();
            if (fds[n_sessions].revents & POLLIN) {
                signalfd_siginfo si{};
                // Takes one signal per pass; another that is waiting keeps the descriptor readable
                // for the next one.
                if (read(sfd, &si, sizeof si) == static_cast<ssize_t>(sizeof si)) {
                    if (si.ssi_signo == SIGUSR1) {
                        sim.send_privacy(sim.config().privacy_value);
                    } else {
                        running = false;
                    }
                }
            }
            // A stop signal in the same pass wins over commands waiting to be read. Testing for
            // any condition also notices a closed pipe, which can show as POLLHUP without POLLIN.
            if (running && stdin_open && fds[n_sessions + 1].revents != 0) {
                std::vector<std::string> lines;
                // Lines completed by this read are still run below, even if a later read reports
                // the end of input.
                stdin_open = reader.read_some(lines);
                for (const std::string &line : lines) {
                    if (!run_command(sim, line)) {
                        // Commands that follow "quit" in the same read are discarded.
                        running = false;
                        break;
                    }
                }
            }
        }
        // Also reached after a poll failure, so the totals are printed then too, with exit status
        // 1. Late answers still waiting are not counted as answered; shut_down discards them.
        sim.print_stats("stopped");
        sim.shut_down();
    }
    close(sfd);
    return status;
}
