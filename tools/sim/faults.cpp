// The fault plan: its queues, and the reading of faults from the command
// line and the control commands.
#include "faults.h"

#include <utility>

#include "answers.h"
#include "callhome.h"
#include "callhome_decode.h"
#include "config.h"
#include "events.h"
#include "vesk_local.h"

namespace callhome_sim {

namespace {

// Keeps a queue of faults for each opcode and fills it from text. An option or control command is
// split into opcode, fault and count, the fault is checked against the kind of reply the opcode
// gets, and the result is appended as one entry. take() then hands out the front entry as many
// times as its count says before the next one begins. Both ways in meet in add() and differ in
// their separators and in "clear". Parsers return the problem as text, and nothing is appended
// until the whole text has been accepted.
constexpr const char *kFaultForms =
    "faults: normal, silent, late, short, garbage, lie, status=N[,text=TEXT], "
    "result=N[,data=TEXT] for CLIENT_MSG, exit";

std::string opcode_label(uint32_t opcode)
{
    const char *name = callhome_tools::opcode_name(opcode);
    return name != nullptr ? name : callhome_tools::hex32(opcode);
}

// What a request of `opcode` is answered with at the destination that
// answers it.
ReplyLayout kind_of(uint32_t opcode)
{
    const callhome::protocol::Operation *op = callhome::protocol::find_operation(opcode);
    return op != nullptr ? op->reply : ReplyLayout::None;
}

// Searching backwards from position 0 can match only at the start, so the rest of the string is
// not scanned.
bool starts_with(const std::string &s, const char *prefix) { return s.rfind(prefix, 0) == 0; }

// "status=N[,text=TEXT]" or "result=N[,data=TEXT]".
std::optional<std::string> parse_replacement(uint32_t opcode, const std::string &text, Fault *out)
{
    const bool result = starts_with(text, "result=");
    const std::string label = opcode_label(opcode);
    const ReplyLayout kind = kind_of(opcode);
    if (result && opcode != CALLHOME_OPC_CLIENT_MSG) {
        return "fault \"" + text + "\": result=N is a fault of CLIENT_MSG only; " + label +
               " takes status=N";
    }
    if (!result && kind == ReplyLayout::Client) {
        return "fault \"" + text + "\": CLIENT_MSG takes result=N[,data=TEXT], not status=N";
    }
    if (kind == ReplyLayout::None) {
        return "fault \"" + text + "\": " + label +
               " is never answered, so it has no status to fault; use exit, or silent to "
               "leave the service state alone";
    }
    const size_t comma = text.find(',');
    const std::string number = text.substr(7, comma == std::string::npos ? comma : comma - 7);
    auto v = parse_number(number, UINT32_MAX);
    if (!v) {
        return "fault \"" + text + "\": \"" + number +
               "\" is not a number from 0 to 4294967295 (0xffffffff)";
    }
    out->kind = result ? FaultKind::Result : FaultKind::Status;
    out->status = static_cast<uint32_t>(*v);
    if (comma == std::string::npos) {
        return std::nullopt;
    }
    const std::string extra = text.substr(comma + 1);
    const char *key = result ? "data=" : "text=";
    if (!starts_with(extra, key)) {
        return "fault \"" + text + "\": after " + (result ? "result=N" : "status=N") + " only \"," +
               key + "...\" may follow, not \"" + extra + "\"";
    }
    if (!result && kind != ReplyLayout::Status) {
        return "fault \"" + text + "\": " + label +
               " is answered with a 4-byte status and no text; give status=N alone";
    }
    const size_t value_size = extra.size() - 5;
    if (value_size + 8 > VESK_LOCAL_MAX_PAYLOAD) {
        return "fault \"" + text.substr(0, 40) + "...\": its " + (result ? "data" : "text") +
               " does not fit in a reply of at most " + std::to_string(VESK_LOCAL_MAX_PAYLOAD) +
               " bytes; give a shorter one";
    }
    // The text or data is the tail of the fault's name, kept there alone.
    out->payload_at = comma + 1 + 5;
    return std::nullopt;
}

std::optional<std::string> parse_fault(uint32_t opcode, const std::string &text, Fault *out)
{
    // The text as given, without its count, is what to_json prints for the entry.
    out->name = text;
    if (text == "exit") {
        out->kind = FaultKind::Exit;
        return std::nullopt;
    }
    if (auto m = parse_mode(text)) {
        out->kind = FaultKind::Mode;
        out->mode = *m;
        return std::nullopt;
    }
    if (starts_with(text, "status=") || starts_with(text, "result=")) {
        return parse_replacement(opcode, text, out);
    }
    return "unknown fault \"" + text + "\" (" + kFaultForms + ")";
}

// Takes a trailing COUNT off `text` at its last `sep` when a number follows
// it there (otherwise the count is 1 and `text` stays whole).
std::optional<std::string> split_count(std::string &text, char sep, uint32_t *count)
{
    *count = 1;
    const size_t at = text.rfind(sep);
    if (at == std::string::npos) {
        return std::nullopt;
    }
    const std::string tail = text.substr(at + 1);
    auto n = parse_number(tail, UINT32_MAX);
    // Decimal digits alone are a count, however large: one past the range
    // is a count out of range, not a part of the fault's text.
    const bool digits = !tail.empty() && tail.find_first_not_of("0123456789") == std::string::npos;
    if (!n && !digits) {
        return std::nullopt;
    }
    if (!n || *n == 0) {
        return "the COUNT of fault \"" + text + "\" is " + (n ? "0" : "out of range") +
               "; a fault is taken by 1 to 4294967295 messages";
    }
    *count = static_cast<uint32_t>(*n);
    text.resize(at);
    return std::nullopt;
}

std::optional<std::string> read_opcode(const std::string &text, const std::string &whole,
                                       uint32_t *opcode)
{
    auto opc = parse_opc(text);
    if (!opc) {
        return "unknown opcode \"" + text + "\" in \"" + whole +
               "\": an opcode is a number or a name such as ALERT or CLIENT_MSG (see --help)";
    }
    *opcode = *opc;
    return std::nullopt;
}

std::optional<std::string> add(FaultPlan &plan, uint32_t opcode, std::string text, char sep)
{
    uint32_t count = 1;
    if (auto problem = split_count(text, sep, &count)) {
        return problem;
    }
    Fault f;
    if (auto problem = parse_fault(opcode, text, &f)) {
        return problem;
    }
    return plan.append(opcode, std::move(f), count);
}

} // namespace

std::optional<std::string> FaultPlan::append(uint32_t opcode, Fault fault, uint32_t count)
{
    Entry e{std::move(fault), count};
    auto it = queues_.find(opcode);
    const std::string label = opcode_label(opcode);
    const std::string shown =
        e.fault.name.size() > 40 ? e.fault.name.substr(0, 40) + "..." : e.fault.name;
    if (it != queues_.end() && it->second.size() >= kMaxFaultsPerOpcode) {
        return "fault \"" + shown + "\" refused: the fault plan of " + label + " holds " +
               std::to_string(kMaxFaultsPerOpcode) +
               " faults, the most it keeps per opcode; give a COUNT instead of repeating a fault, "
               "or clear the queue (fault " +
               label + " clear)";
    }
    if (bytes_ + cost(e) > kMaxFaultPlanBytes) {
        return "fault \"" + shown + "\" refused: the fault plan would pass " +
               std::to_string(kMaxFaultPlanBytes) +
               " bytes, the most it keeps in all (each fault counts its bytes plus " +
               std::to_string(kFaultEntryBytes) +
               "); give a COUNT instead of repeating a fault, or clear a queue";
    }
    bytes_ += cost(e);
    queues_[opcode].push_back(std::move(e));
    return std::nullopt;
}

void FaultPlan::clear(uint32_t opcode)
{
    auto it = queues_.find(opcode);
    if (it == queues_.end()) {
        return;
    }
    for (const Entry &e : it->second) {
        bytes_ -= cost(e);
    }
    queues_.erase(it);
}

std::optional<Fault> FaultPlan::take(uint32_t opcode)
{
    auto it = queues_.find(opcode);
    if (it == queues_.end()) {
        return std::nullopt;
    }
    std::deque<Entry> &q = it->second;
    Fault f = q.front().fault;
    if (--q.front().left == 0) {
        bytes_ -= cost(q.front());
        q.pop_front();
    }
    if (q.empty()) {
        queues_.erase(it);
    }
    return f;
}

JsonObject *FaultPlan::to_json() const
{
    JsonObject *o = json_object_new();
    for (const auto &[opcode, q] : queues_) {
        JsonArray *a = json_array_new();
        size_t listed = 0;
        for (const Entry &e : q) {
            if (listed++ == kListedFaults) {
                break;
            }
            JsonObject *entry = json_object_new();
            set_text_member(entry, "fault", e.fault.name);
            json_object_set_int_member(entry, "left", e.left);
            json_array_add_object_element(a, entry);
        }
        if (q.size() > kListedFaults) {
            // The rest summarised, so that a long plan stays a short line.
            gint64 left = 0;
            for (size_t k = kListedFaults; k < q.size(); ++k) {
                left += q[k].left;
            }
            JsonObject *rest = json_object_new();
            json_object_set_int_member(rest, "more", static_cast<gint64>(q.size() - kListedFaults));
            json_object_set_int_member(rest, "left", left);
            json_array_add_object_element(a, rest);
        }
        json_object_set_array_member(o, opcode_label(opcode).c_str(), a);
    }
    return o;
}

std::optional<std::string> add_fault_option(FaultPlan &plan, const std::string &arg)
{
    // Only the first '=' ends the opcode, since the fault may hold its own: "ALERT=status=5:2"
    // gives ALERT, "status=5" and a count of 2.
    const size_t eq = arg.find('=');
    if (eq == std::string::npos) {
        return "--fault \"" + arg + "\" is not OPCODE=FAULT[:COUNT] (" + kFaultForms + ")";
    }
    uint32_t opcode = 0;
    if (auto problem = read_opcode(arg.substr(0, eq), arg, &opcode)) {
        return problem;
    }
    return add(plan, opcode, arg.substr(eq + 1), ':');
}

std::optional<std::string> fault_command(FaultPlan &plan, const std::string &arg)
{
    const size_t sp = arg.find(' ');
    // A space with nothing after it is refused like a missing one, so the fault text is not empty
    // from here on.
    if (sp == std::string::npos || sp + 1 == arg.size()) {
        return "fault takes OPCODE FAULT [COUNT] or OPCODE clear, not \"" + arg + "\" (" +
               kFaultForms + ")";
    }
    uint32_t opcode = 0;
    if (auto problem = read_opcode(arg.substr(0, sp), arg, &opcode)) {
        return problem;
    }
    const std::string rest = arg.substr(sp + 1);
    // Matches only the bare word. "clear 2" goes on to add(), which reports "clear" as an unknown
    // fault.
    if (rest == "clear") {
        plan.clear(opcode);
        return std::nullopt;
    }
    return add(plan, opcode, rest, ' ');
}

} // namespace callhome_sim
