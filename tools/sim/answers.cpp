// The simulator's replies, per opcode and destination, and the ways the
// answer modes spoil them on purpose.
#include "answers.h"

#include <algorithm>
#include <string>

#include "tool_bytes.h"
#include "callhome.h"

namespace callhome_sim {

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

namespace {

std::vector<uint8_t> build_reply(ReplyKind kind, uint32_t status, const std::string &text,
                                 const std::vector<uint8_t> &data)
{
    // Sized once and filled in place: the status, then the text and its
    // terminator, or the data's length and the data.
    size_t body = 0;
    if (kind == ReplyKind::Status) {
        body = text.size() + 1;
    } else if (kind == ReplyKind::Client) {
        body = 4 + data.size();
    }
    std::vector<uint8_t> out(4 + body, 0);
    callhome_tools::store_be32(out.data(), status);
    if (kind == ReplyKind::Status) {
        std::copy(text.begin(), text.end(), out.begin() + 4);
    } else if (kind == ReplyKind::Client) {
        callhome_tools::store_be32(out.data() + 4, static_cast<uint32_t>(data.size()));
        std::copy(data.begin(), data.end(), out.begin() + 8);
    }
    return out;
}

std::vector<uint8_t> normal_reply(const Config &cfg, ReplyKind kind, uint32_t opcode)
{
    return build_reply(kind, cfg.status_for(opcode), cfg.text_for(opcode), cfg.answer_data);
}

std::vector<uint8_t> garbage(const Config &cfg, uint32_t token)
{
    // xorshift64*, seeded per request, so a run can be repeated exactly.
    uint64_t x = cfg.seed * 0x9E3779B97F4A7C15ull + token + 1;
    std::vector<uint8_t> out(cfg.garbage_bytes);
    for (uint8_t &b : out) {
        x ^= x >> 12;
        x ^= x << 25;
        x ^= x >> 27;
        b = static_cast<uint8_t>((x * 0x2545F4914F6CDD1Dull) >> 56);
    }
    return out;
}

} // namespace

std::vector<uint8_t> reply_for(const Config &cfg, ReplyKind kind, uint32_t opcode, Mode mode,
                               uint32_t token)
{
    std::vector<uint8_t> reply = normal_reply(cfg, kind, opcode);
    switch (mode) {
    case Mode::Short:
        if (reply.size() > cfg.short_bytes) {
            reply.resize(cfg.short_bytes);
        }
        break;
    case Mode::Garbage: reply = garbage(cfg, token); break;
    case Mode::Lie:
        if (kind == ReplyKind::Status) {
            reply.pop_back(); // the text without its terminator
        } else if (kind == ReplyKind::Client) {
            const uint32_t n = static_cast<uint32_t>(cfg.answer_data.size()) + 1000u;
            callhome_tools::store_be32(&reply[4], n);
        }
        break;
    case Mode::Normal:
    case Mode::Silent:
    case Mode::Late: break;
    }
    return reply;
}

std::vector<uint8_t> fault_reply(const Config &cfg, ReplyKind kind, uint32_t opcode,
                                 const Fault &fault)
{
    return build_reply(kind, fault.status, fault.text.value_or(cfg.text_for(opcode)),
                       fault.data.value_or(std::vector<uint8_t>()));
}

} // namespace callhome_sim
