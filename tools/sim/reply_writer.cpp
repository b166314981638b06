// The one writer of the simulator's replies.
#include "reply_writer.h"

#include "callhome_protocol.h"
#include "tool_bytes.h"

namespace callhome_sim {

namespace protocol = callhome::protocol;

// The answer data length follows the status word.
constexpr size_t kAnswerLengthOffset = protocol::kStatusSize;
static_assert(kAnswerLengthOffset + protocol::kWordSize == protocol::kRelayReplyHeaderSize);

std::vector<uint8_t> write_reply(ReplyLayout layout, uint32_t status, std::string_view text,
                                 std::span<const uint8_t> data)
{
    std::vector<uint8_t> out;
    switch (layout) {
    case ReplyLayout::Status:
        out.reserve(protocol::kStatusTextOffset + text.size() + 1);
        callhome_tools::append_be32(out, status);
        out.insert(out.end(), text.begin(), text.end());
        out.push_back(0);
        break;
    case ReplyLayout::Client:
        out.reserve(protocol::kRelayReplyHeaderSize + data.size());
        callhome_tools::append_be32(out, status);
        callhome_tools::append_be32(out, static_cast<uint32_t>(data.size()));
        out.insert(out.end(), data.begin(), data.end());
        break;
    case ReplyLayout::Result:
    case ReplyLayout::Enable:
    case ReplyLayout::None: callhome_tools::append_be32(out, status); break;
    }
    return out;
}

void overwrite_answer_length(std::vector<uint8_t> &client_reply, uint32_t length)
{
    if (client_reply.size() >= protocol::kRelayReplyHeaderSize) {
        callhome_tools::store_be32(&client_reply[kAnswerLengthOffset], length);
    }
}

} // namespace callhome_sim
