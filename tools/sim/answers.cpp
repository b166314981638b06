// The simulator's answer policy: the replies per opcode and destination,
// the ways the answer modes and faults spoil them on purpose, and the
// modelled service's answers.
#include "answers.h"

#include <cstdio>
#include <span>
#include <string>
#include <string_view>

#include "callhome.h"

namespace callhome_sim {

namespace {

// The unspoiled reply that reply_for() starts from. Status and text are looked up by opcode, while
// the answer data is one setting shared by all opcodes.
std::vector<uint8_t> normal_reply(const Config &cfg, ReplyLayout kind, uint32_t opcode)
{
    return write_reply(kind, cfg.status_for(opcode), cfg.text_for(opcode), cfg.answer_data);
}

// The length comes from the configuration and has no relation to the reply being replaced. The
// same seed and token give the same bytes.
std::vector<uint8_t> garbage(const Config &cfg, uint32_t token)
{
    // xorshift64*, seeded per request, so a run can be repeated exactly.
    uint64_t x = cfg.seed * 0x9E3779B97F4A7C15ull + token + 1;
    std::vector<uint8_t> out(cfg.garbage_bytes);
    for (uint8_t &b : out) {
        x ^= x >> 12;
        x ^= x << 25;
        x ^= x >> 27;
        // Only the output is multiplied; x goes into the next round without it. The shift by 56
        // keeps the product's top byte, as the low bits of this generator are its weaker ones.
        b = static_cast<uint8_t>((x * 0x2545F4914F6CDD1Dull) >> 56);
    }
    return out;
}

const char *destination_label(Dest d)
{
    switch (d) {
    case Dest::NoReply: return "no-reply";
    case Dest::Client: return "client";
    case Dest::Service: return "service";
    case Dest::Subscribers: return "subscribers";
    }
    return "?";
}

// ReplyLayout::None leaves the switch and shares the final text with values outside the
// enumerators.
const char *reply_prose(ReplyLayout layout)
{
    switch (layout) {
    case ReplyLayout::Status: return "a status reply (status, text)";
    case ReplyLayout::Result: return "a 4-byte result";
    case ReplyLayout::Client: return "a status, length and answer data";
    case ReplyLayout::Enable: return "a 4-byte status";
    case ReplyLayout::None: break;
    }
    return "no reply";
}

} // namespace

// Built from the operations table, so an operation added there with a reply appears in the help
// without a change here.
std::string answers_help(const char *indent)
{
    std::string out;
    for (const callhome::protocol::Operation &op : callhome::protocol::kOperations) {
        if (op.reply == ReplyLayout::None) {
            continue;
        }
        // Holds 127 characters and the terminator; snprintf cuts anything longer, so the indent
        // has to stay short.
        char line[128];
        std::snprintf(line, sizeof line, "%s%-17s at the %s destination: %s\n", indent, op.name,
                      destination_label(op.destination), reply_prose(op.reply));
        out += line;
    }
    return out;
}

// Builds the full reply first and then spoils it as the mode asks. Silent and Late come back
// unspoiled, because withholding or delaying a reply is expressed by the action that scripted()
// sets.
std::vector<uint8_t> reply_for(const Config &cfg, ReplyLayout kind, uint32_t opcode, Mode mode,
                               uint32_t token)
{
    std::vector<uint8_t> reply = normal_reply(cfg, kind, opcode);
    switch (mode) {
    case Mode::Short:
        // Only ever shortens: with short_bytes at 2 a 4-byte result loses half, while a reply of 2
        // bytes or fewer is left as it is.
        if (reply.size() > cfg.short_bytes) {
            reply.resize(cfg.short_bytes);
        }
        break;
    case Mode::Garbage: reply = garbage(cfg, token); break;
    // A client reply keeps its data but declares 1000 bytes more than it carries, so 20 bytes are
    // announced as 1020. Layouts with neither a text nor a length field pass unchanged.
    case Mode::Lie:
        if (kind == ReplyLayout::Status) {
            reply.pop_back(); // the text without its terminator
        } else if (kind == ReplyLayout::Client) {
            overwrite_answer_length(reply, static_cast<uint32_t>(cfg.answer_data.size()) + 1000u);
        }
        break;
    case Mode::Normal:
    case Mode::Silent:
    case Mode::Late: break;
    }
    return reply;
}

std::vector<uint8_t> fault_reply(const Config &cfg, ReplyLayout kind, uint32_t opcode,
                                 const Fault &fault)
{
    // A status fault's text defaults to the configured one; a result
    // fault's answer data to none.
    const std::optional<std::string_view> given = fault.payload();
    if (fault.kind == FaultKind::Result) {
        const std::string_view data = given.value_or(std::string_view());
        return write_reply(kind, fault.status, {},
                           {reinterpret_cast<const uint8_t *>(data.data()), data.size()});
    }
    // A payload that is given but empty still counts as given, and replaces the configured text
    // with an empty one.
    if (given) {
        return write_reply(kind, fault.status, *given, {});
    }
    const std::string configured = cfg.text_for(opcode);
    return write_reply(kind, fault.status, configured, {});
}

// Settles the fault first, then chooses between a scripted reply and the modelled service. A
// message that gets no reply, or is itself an answer, leaves with a default Answer that carries at
// most the fault's name.
Answer AnswerPolicy::decide(Dest at, const callhome_tools::DecodedRequest &request, bool is_answer,
                            uint32_t token)
{
    const uint32_t opcode = request.opcode;
    const ReplyLayout kind = callhome::protocol::reply_at(at, opcode);
    // Every message of the opcode takes the next fault, answered or not; a
    // "normal" fault answers as configured.
    std::optional<Fault> fault = cfg_.faults.take(opcode);
    std::optional<std::string> fault_name;
    if (fault) {
        // Copied before the fault can be reset below, so the answer still names a "normal" fault.
        fault_name = fault->name;
    }
    // Comes before the reply layout is considered, so an exit fault also works on messages that
    // get no reply.
    if (fault && fault->kind == FaultKind::Exit) {
        Answer exit;
        exit.action = Answer::Action::Exit;
        exit.fault = std::move(fault_name);
        return exit;
    }
    if (fault && fault->kind == FaultKind::Mode && fault->mode == Mode::Normal) {
        fault.reset();
    }
    // A scripted opcode bypasses the model altogether: its requests neither read nor change
    // state_.
    const bool is_scripted = fault || cfg_.scripted(opcode);
    Answer answer;
    if (kind == ReplyLayout::None || is_answer) {
        if (kind == ReplyLayout::None && !is_scripted) {
            note_unanswered(request);
        }
    } else if (is_scripted) {
        answer = scripted(kind, opcode, token, fault);
    } else {
        answer = from_state(kind, request);
    }
    answer.fault = std::move(fault_name);
    return answer;
}

Answer AnswerPolicy::scripted(ReplyLayout kind, uint32_t opcode, uint32_t token,
                              const std::optional<Fault> &fault)
{
    // A fault outranks the configured mode. A status or result fault is sent as Normal even where
    // the opcode is configured to be silent, since otherwise its reply would be lost.
    Mode mode = cfg_.mode_for(opcode);
    if (fault) {
        mode = fault->kind == FaultKind::Mode ? fault->mode : Mode::Normal;
    }
    Answer answer;
    answer.mode = mode_name(mode);
    if (mode == Mode::Silent) {
        answer.action = Answer::Action::Silent;
        return answer;
    }
    answer.reply = fault && fault->kind != FaultKind::Mode
                       ? fault_reply(cfg_, kind, opcode, *fault)
                       : reply_for(cfg_, kind, opcode, mode, token);
    // The reply is complete already; only the action and the delay set it apart from an immediate
    // one.
    if (mode == Mode::Late) {
        answer.action = Answer::Action::Late;
        answer.delay_ms = cfg_.delay_ms;
    } else {
        answer.action = Answer::Action::Send;
    }
    return answer;
}

Answer AnswerPolicy::from_state(ReplyLayout kind, const callhome_tools::DecodedRequest &request)
{
    const uint32_t opcode = request.opcode;
    Answer answer;
    answer.action = Answer::Action::Send;
    answer.mode = "service";
    switch (kind) {
    // The reply stays empty here; the Relay action alone tells the caller what to do.
    case ReplyLayout::Client: answer.action = Answer::Action::Relay; break;
    case ReplyLayout::Status: {
        // Stands for status opcodes that the model keeps no state for; the two service information
        // opcodes replace it with the model's verdict.
        StatusAnswer st{0, "OK"};
        if (opcode == CALLHOME_OPC_SERV_INFO_UPDATE) {
            st = state_.update_serv_info(request);
        } else if (opcode == CALLHOME_OPC_SERV_INFO_DELETE) {
            st = state_.delete_serv_info(request);
        }
        answer.reply = write_reply(kind, st.status, st.text, {});
        break;
    }
    case ReplyLayout::Result: {
        // Any opcode other than AG_TYPE_ADD is treated as a deletion, so another operation with
        // this layout would need its own branch.
        const uint32_t result = opcode == CALLHOME_OPC_AG_TYPE_ADD ? state_.add_ag_type(request)
                                                                   : state_.delete_ag_type(request);
        answer.reply = write_reply(kind, result, {}, {});
        break;
    }
    case ReplyLayout::Enable: answer.reply = write_reply(kind, state_.turn_on(), {}, {}); break;
    case ReplyLayout::None: answer.action = Answer::Action::None; break;
    }
    return answer;
}

// Keeps the model in step with messages that get no reply. The service information calls are the
// ones from_state() uses, so an update counts the same either way; their status is dropped because
// nobody receives it.
void AnswerPolicy::note_unanswered(const callhome_tools::DecodedRequest &request)
{
    switch (request.opcode) {
    case CALLHOME_OPC_CLEAR_CONFIG: state_.reset(); break;
    case CALLHOME_OPC_SERV_INFO_UPDATE: state_.update_serv_info(request); break;
    case CALLHOME_OPC_SERV_INFO_DELETE: state_.delete_serv_info(request); break;
    default: break;
    }
}

} // namespace callhome_sim
