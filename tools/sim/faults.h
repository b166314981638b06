// The fault plan of callhome-sim: per opcode, a queue of faults that the
// next messages of that opcode take in order, each for a number of
// messages; an opcode whose queue is empty is answered as configured.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <json-glib/json-glib.h>

namespace callhome_sim {

enum class Mode; // config.h

enum class FaultKind {
    Mode,   // the answer spoiled as that answer mode would
    Status, // the reply's status (and text) replaced
    Result, // a client message's result code (and answer data) replaced
    Exit,   // the simulator ends at once, unanswering, as a crash would
};

struct Fault {
    FaultKind kind{};
    Mode mode{};
    uint32_t status = 0; // the status, or the result for FaultKind::Result
    std::optional<std::string> text;
    std::optional<std::vector<uint8_t>> data;
    std::string name; // the fault as given ("silent", "status=5,text=No"), for events
};

// The exit status of the simulator after an `exit` fault.
inline constexpr int kFaultExitStatus = 3;

class FaultPlan {
public:
    // Appends `fault` for the next `count` messages of `opcode`.
    void append(uint32_t opcode, Fault fault, uint32_t count);
    void clear(uint32_t opcode) { queues_.erase(opcode); }
    // The fault that the message of `opcode` just received takes, one
    // message used up; nothing when the opcode's queue is empty.
    std::optional<Fault> take(uint32_t opcode);
    // {"ALERT": [{"fault": "silent", "left": 1}, ...], ...}: what is left of
    // each queue that is not empty, in the order it will be taken.
    JsonObject *to_json() const;

private:
    struct Entry {
        Fault fault;
        uint32_t left;
    };
    std::map<uint32_t, std::deque<Entry>> queues_;
};

// Reads "OPCODE=FAULT[:COUNT]" (the --fault option) into the plan; the
// problem when it is wrong.
std::optional<std::string> add_fault_option(FaultPlan &plan, const std::string &arg);

// Runs "OPCODE FAULT [COUNT]" or "OPCODE clear" (the stdin command "fault");
// the problem when it is wrong.
std::optional<std::string> fault_command(FaultPlan &plan, const std::string &arg);

} // namespace callhome_sim
