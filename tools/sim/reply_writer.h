// The one writer of the simulator's replies: every reply it sends, whether
// the modelled service, a scripted answer, a fault or a relay decided it,
// is written here in the layout the table of the operations gives its
// opcode, with the protocol's widths.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "callhome_operations.h"

namespace callhome_sim {

using callhome::protocol::ReplyLayout;

// The reply in `layout`: the status (or result) word, then for Status the
// text and its terminator, for Client the answer data's length and the
// data; Result and Enable are the word alone. `text` and `data` are
// ignored where the layout has no room for them.
std::vector<uint8_t> write_reply(ReplyLayout layout, uint32_t status, std::string_view text,
                                 std::span<const uint8_t> data);

// Replaces the answer data length of a Client reply written by write_reply
// with `length`, whatever data follows (a reply that lies on purpose).
void overwrite_answer_length(std::vector<uint8_t> &client_reply, uint32_t length);

} // namespace callhome_sim
