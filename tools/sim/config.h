// What callhome-sim answers, and how: the answer modes and the per-opcode
// settings, from the command line or the control commands alike.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "faults.h"
#include "http_client.h"
#include "service_state.h"

namespace callhome_sim {

enum class Mode { Normal, Silent, Late, Short, Garbage, Lie };

// The mode's name as given and printed ("normal", "late", ...).
const char *mode_name(Mode m);
std::optional<Mode> parse_mode(const std::string &s);

// An unsigned number up to `max` (decimal, 0x... hex or 0... octal); nothing
// for a sign, leading space, trailing text or a larger value.
std::optional<uint64_t> parse_number(const std::string &s, uint64_t max);

// An opcode as a number or a name.
std::optional<uint32_t> parse_opc(const std::string &s);

struct Config {
    Mode default_mode = Mode::Normal;
    std::map<uint32_t, Mode> modes;
    std::map<uint32_t, uint32_t> statuses;
    std::map<uint32_t, std::string> texts;
    std::vector<uint8_t> answer_data;
    bool answer_data_given = false; // by --answer-data or --answer-file
    int64_t delay_ms = 0;
    uint32_t short_bytes = 2;
    uint32_t garbage_bytes = 16;
    uint64_t seed = 1;
    uint16_t privacy_value = 0;
    // Whether each message's "received" event is printed (--no-received-events).
    bool received_events = true;
    // The service the simulator models, and its relay's HTTP side.
    ServiceSettings service;
    HttpSettings http;
    // The faults the next messages of an opcode take before the above.
    FaultPlan faults;
    // --stop-on-eof: the end of standard input stops the simulator, as
    // "quit" does (else it only ends the reading of commands).
    bool stop_on_eof = false;
    // --remove-runtime-dir: the runtime directory is removed at the end,
    // when empty.
    bool remove_runtime_dir = false;

    Mode mode_for(uint32_t opcode) const
    {
        auto it = modes.find(opcode);
        return it != modes.end() ? it->second : default_mode;
    }
    uint32_t status_for(uint32_t opcode) const
    {
        auto it = statuses.find(opcode);
        return it != statuses.end() ? it->second : 0u;
    }
    // True when the answers to `opcode` are scripted (a status, a text, answer
    // data or a mode other than normal): they then come from the settings,
    // not from the service state, and leave that state alone.
    bool scripted(uint32_t opcode) const;
    std::string text_for(uint32_t opcode) const
    {
        auto it = texts.find(opcode);
        return it != texts.end() ? it->second : std::string("OK");
    }
};

// Apply one "[OPCODE=]MODE", "OPCODE=STATUS" or "OPCODE=TEXT" setting; the
// error text on failure.
std::optional<std::string> set_mode(Config &cfg, const std::string &arg);
std::optional<std::string> set_status(Config &cfg, const std::string &arg);
std::optional<std::string> set_text(Config &cfg, const std::string &arg);

} // namespace callhome_sim
