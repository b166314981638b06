// The simulator proper: the service's three destinations on the local
// transport, what arrives at them, and what goes out on command.
#pragma once

#include <poll.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <json-glib/json-glib.h>

#include "answers.h"
#include "callhome_decode.h"
#include "config.h"
#include "relay.h"
#include "service_state.h"
#include "vesk.h"

namespace callhome_sim {

struct Served {
    Dest which;
    const char *label;
    vesk_addr addr;
    int32_t handle = -1;
};

// A received request whose answer is due later; its record is held until then.
struct Pending {
    int64_t due_ms;
    size_t served;
    vesk_msg request;
    uint32_t opcode;
    uint32_t token;
    std::vector<uint8_t> reply;
};

class Simulator {
public:
    explicit Simulator(Config cfg);
    ~Simulator() { shut_down(); }
    Simulator(const Simulator &) = delete;
    Simulator &operator=(const Simulator &) = delete;

    // Serves the three destinations; false (with the reason on stderr) when
    // one cannot be served.
    bool bind_all();
    void announce_ready();

    // One entry per destination, in their order, for poll(2).
    std::vector<pollfd> session_fds() const;

    // Takes every message waiting at destination `i` and handles each, in
    // the order of arrival.
    void drain(size_t i);

    // Milliseconds until the next late answer is due; -1 when none is.
    int next_timeout_ms() const;
    void send_due_answers();

    void send_privacy(uint16_t value);
    // Asks every session subscribed to `opcode` for an alert record; the
    // answers arrive with opcode 0 at the service destination.
    void send_request(uint32_t opcode);
    void print_stats(const char *kind);
    // The "state" event: the service state and the relays in flight.
    void print_state();
    // A state command ("feature off", ...); false when `cmd` is none. The
    // error text when its argument is wrong.
    bool service_command(const std::string &cmd, const std::string &arg,
                         std::optional<std::string> *error);

    Config &config() { return cfg_; }

    // True once a message took an `exit` fault: the simulator is to end at
    // once, with kFaultExitStatus, nothing more read or answered.
    bool exit_requested() const { return exit_fault_; }

    // Answers the relays in flight (result 9; after an `exit` fault they are
    // dropped unanswered, as a crashed service would leave them), releases
    // held requests and closes the destinations.
    void shut_down();

private:
    Served &service() { return served_[2]; }
    // Moves what waits at destination `i` into the inbox, within its bounds.
    void take_waiting(size_t i);

    int32_t send_answer(size_t served, const vesk_msg &request, uint32_t opcode,
                        const std::vector<uint8_t> &reply);
    // Counts and reports the peers that the last send on `handle` missed.
    void note_unreached(int32_t handle, uint32_t opcode);
    void count_opcode(uint32_t opcode);
    void add_counters(JsonObject *event) const;
    void handle_message(size_t i, vesk_msg &msg);
    // Sends (or defers) the answer the policy decides for a request and
    // describes it in `event`; true when the request's record is held for
    // a late answer or a relay in flight.
    bool answer(size_t i, vesk_msg &msg, const callhome_tools::DecodedRequest &request,
                uint32_t token, JsonObject *event);
    // Sends, defers or relays as `decided` says, describing it in `a`.
    bool send_decided(size_t i, vesk_msg &msg, const callhome_tools::DecodedRequest &request,
                      uint32_t token, const Answer &decided, JsonObject *a);
    // The "exit" event of an `exit` fault taken by the message `token`.
    void announce_fault_exit(uint32_t opcode, uint32_t token);
    // "service" and "relays_in_flight" of the ready, stats and state events.
    void add_state(JsonObject *event) const;

    Config cfg_;
    ServiceState state_;
    AnswerPolicy policy_;
    std::unique_ptr<Relays> relays_;
    std::vector<Served> served_;
    std::vector<Pending> pending_;
    // Messages taken from a destination and not handled yet (empty between
    // turns), and their payload bytes.
    std::deque<vesk_msg> inbox_;
    size_t inbox_bytes_ = 0;
    uint64_t received_ = 0;
    uint64_t undecodable_ = 0;
    uint64_t answered_ = 0;
    // Per opcode: the library's opcodes and the first unknown ones each
    // counted alone, every later unknown opcode together in other_opcodes_.
    std::map<uint32_t, uint64_t> by_opcode_;
    uint64_t other_opcodes_ = 0;
    uint64_t by_dest_[3] = {0, 0, 0};
    // Messages that did not reach a peer, per peer's socket name; peers past
    // the bound are counted together.
    std::map<std::string, uint64_t> unreached_;
    uint64_t unreached_other_ = 0;
    bool exit_fault_ = false;
};

} // namespace callhome_sim
