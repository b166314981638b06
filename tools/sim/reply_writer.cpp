// The one writer of the simulator's replies.
#include "reply_writer.h"

#include <algorithm>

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
    // Sized once and filled in place (growing it piece by piece made GCC 12
    // warn -Wstringop-overflow at -O3).
    size_t size = protocol::kStatusSize;
    if (layout == ReplyLayout::Status) {
        size = protocol::kStatusTextOffset + text.size() + 1;
    } else if (layout == ReplyLayout::Client) {
        size = protocol::kRelayReplyHeaderSize + data.size();
    }
    std::vector<uint8_t> out(size, 0);
    callhome_tools::store_be32(out.data(), status);
    if (layout == ReplyLayout::Status) {
        std::copy(text.begin(), text.end(), out.begin() + protocol::kStatusTextOffset);
    } else if (layout == ReplyLayout::Client) {
        callhome_tools::store_be32(&out[kAnswerLengthOffset], static_cast<uint32_t>(data.size()));
        std::copy(data.begin(), data.end(), out.begin() + protocol::kRelayReplyHeaderSize);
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
