// The fault plan of callhome-sim: per opcode, a queue of faults that the
// next messages of that opcode take in order, each for a number of
// messages; an opcode whose queue is empty is answered as configured.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <string_view>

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
    // The fault as given ("silent", "status=5,text=No"), for events. A
    // status fault's text or a result fault's answer data is the tail of it
    // from `payload_at`, so the bytes are kept once.
    std::string name;
    size_t payload_at = 0; // 0: no text= or data= was given
    // The text (status fault) or answer data (result fault) given, if any.
    std::optional<std::string_view> payload() const
    {
        if (payload_at == 0) {
            return std::nullopt;
        }
        return std::string_view(name).substr(payload_at);
    }
};

// The exit status of the simulator after an `exit` fault.
inline constexpr int kFaultExitStatus = 3;

// The bounds of the fault plan, far above what a test scripts (a COUNT
// repeats a fault without another entry): entries queued per opcode, and
// bytes in all, each entry counting its FAULT's bytes plus what keeping an
// entry costs. A fault beyond either is refused naming the bound.
inline constexpr size_t kMaxFaultsPerOpcode = 1024;
inline constexpr size_t kMaxFaultPlanBytes = 1024 * 1024;
inline constexpr size_t kFaultEntryBytes = 64;
// A queue longer than this is listed in events by its first entries and a
// summary of the rest.
inline constexpr size_t kListedFaults = 16;

class FaultPlan {
public:
    // Appends `fault` for the next `count` messages of `opcode`; the
    // problem when the plan cannot take it (a bound reached).
    std::optional<std::string> append(uint32_t opcode, Fault fault, uint32_t count);
    void clear(uint32_t opcode);
    // The fault that the message of `opcode` just received takes, one
    // message used up; nothing when the opcode's queue is empty.
    std::optional<Fault> take(uint32_t opcode);
    // {"ALERT": [{"fault": "silent", "left": 1}, ...], ...}: what is left of
    // each queue that is not empty, in the order it will be taken. A queue
    // of more than kListedFaults entries lists its first kListedFaults and
    // then {"more": ENTRIES, "left": MESSAGES} for the rest.
    JsonObject *to_json() const;

private:
    struct Entry {
        Fault fault;
        uint32_t left;
    };
    static size_t cost(const Entry &e) { return e.fault.name.size() + kFaultEntryBytes; }
    std::map<uint32_t, std::deque<Entry>> queues_;
    size_t bytes_ = 0; // the cost of every entry queued
};

// Reads "OPCODE=FAULT[:COUNT]" (the --fault option) into the plan; the
// problem when it is wrong.
std::optional<std::string> add_fault_option(FaultPlan &plan, const std::string &arg);

// Runs "OPCODE FAULT [COUNT]" or "OPCODE clear" (the stdin command "fault");
// the problem when it is wrong.
std::optional<std::string> fault_command(FaultPlan &plan, const std::string &arg);

} // namespace callhome_sim
