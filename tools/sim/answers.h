// The simulator's answer policy: which requests get a reply at which
// destination (the table of the operations), the answers that the fault
// plan and the settings script, and the modelled service's own answers.
// It decides what a request is answered with; the simulator receives and
// sends.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "callhome_decode.h"
#include "callhome_operations.h"
#include "config.h"
#include "reply_writer.h"
#include "service_state.h"

namespace callhome_sim {

using Dest = callhome::protocol::Destination;

// For --help: one line per opcode that gets a reply, each starting with
// `indent`: its name, the destination that answers it and the reply's
// layout, from the table of the operations.
std::string answers_help(const char *indent);

// The reply to a request bearing `token`, as the mode shapes it (a silent
// or late mode only decides when it goes out, not its bytes).
std::vector<uint8_t> reply_for(const Config &cfg, ReplyLayout kind, uint32_t opcode, Mode mode,
                               uint32_t token);

// The reply when a status or result fault replaces the configured one: its
// status, its text (else the configured one) and its answer data (else none).
std::vector<uint8_t> fault_reply(const Config &cfg, ReplyLayout kind, uint32_t opcode,
                                 const Fault &fault);

// What one request is answered with.
struct Answer {
    enum class Action {
        None,   // no answer: a request without a reply, or an answer itself
        Exit,   // an `exit` fault: the simulator ends, nothing answered
        Relay,  // the modelled relay of a client message
        Silent, // the answer mode says nothing is sent
        Send,   // `reply` goes out now
        Late,   // `reply` goes out after `delay_ms`
    };
    Action action = Action::None;
    // The fault the request took, as given ("silent", "status=5"), if any.
    std::optional<std::string> fault;
    // The answer mode's name, or "service" for the model's own answer.
    const char *mode = nullptr;
    std::vector<uint8_t> reply;
    int64_t delay_ms = 0;
};

class AnswerPolicy {
public:
    AnswerPolicy(Config &cfg, ServiceState &state) : cfg_(cfg), state_(state) {}

    // Decides the answer to `request`, received at `at`; `is_answer` when
    // the message is itself an answer (never answered, whatever its opcode).
    // Every message of the opcode takes the next fault of the plan, and one
    // that nothing scripts changes the service state as the service would.
    Answer decide(Dest at, const callhome_tools::DecodedRequest &request, bool is_answer,
                  uint32_t token);

private:
    Answer scripted(ReplyLayout kind, uint32_t opcode, uint32_t token,
                    const std::optional<Fault> &fault);
    Answer from_state(ReplyLayout kind, const callhome_tools::DecodedRequest &request);
    // What a message without a reply changes in the service state.
    void note_unanswered(const callhome_tools::DecodedRequest &request);

    Config &cfg_;
    ServiceState &state_;
};

} // namespace callhome_sim
