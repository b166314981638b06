// Answer modes and settings of callhome-sim, and the parsing of their text.
#include "config.h"

#include <cerrno>
#include <cstdlib>

#include <glib.h>

#include "callhome.h"
#include "callhome_decode.h"
#include "tool_numbers.h"

namespace callhome_sim {

namespace {

// Turns setting text into entries of Config and answers questions about them. One table pairs
// modes with names and serves both printing and parsing. The setters split "OPCODE=VALUE", check
// both halves and only then write to the per-opcode maps, so a refused setting leaves the
// configuration as it was. They return nothing on success and the message to print on failure.
// What they store is later read by mode_for, status_for, text_for and scripted.
struct ModeName {
    Mode mode;
    const char *name;
};

// A mode absent from this table prints as "?" and cannot be chosen by name. The error texts in
// set_mode, and the list of faults, spell out the names separately and have to be kept in step.
constexpr ModeName kModes[] = {
    {Mode::Normal, "normal"}, {Mode::Silent, "silent"},   {Mode::Late, "late"},
    {Mode::Short, "short"},   {Mode::Garbage, "garbage"}, {Mode::Lie, "lie"},
};

} // namespace

const char *mode_name(Mode m)
{
    for (const ModeName &e : kModes) {
        if (e.mode == m) {
            return e.name;
        }
    }
    return "?";
}

// The match is exact, including case: "Late" is no mode.
std::optional<Mode> parse_mode(const std::string &s)
{
    for (const ModeName &e : kModes) {
        if (s == e.name) {
            return e.mode;
        }
    }
    return std::nullopt;
}

std::optional<uint64_t> parse_number(const std::string &s, uint64_t max)
{
    return callhome_tools::parse_unsigned(s.c_str(), max);
}

std::optional<uint32_t> parse_opc(const std::string &s)
{
    // Handed out only when the parser reports success, so the initial 0 is never mistaken for a
    // parsed opcode.
    uint32_t v = 0;
    if (!callhome_tools::parse_opcode(s.c_str(), &v)) {
        return std::nullopt;
    }
    return v;
}

// The three destinations of the service.
namespace {

// "OPCODE=REST" split at the first '='; the opcode as number or name. The
// problem when it is not: no '=' (`form` names what was expected), or an
// unknown opcode.
std::optional<std::string> split_opcode_arg(const std::string &arg, const char *form,
                                            uint32_t *opcode, std::string *rest)
{
    // Splitting at the first '=' leaves later ones in the value: "ALERT=a=b" gives the opcode
    // ALERT and the rest "a=b".
    size_t eq = arg.find('=');
    if (eq == std::string::npos) {
        return "\"" + arg + "\" is not " + form;
    }
    auto opc = parse_opc(arg.substr(0, eq));
    if (!opc) {
        return "unknown opcode \"" + arg.substr(0, eq) + "\" in \"" + arg +
               "\": an opcode is a number or a name such as ALERT or CLIENT_MSG (see --help)";
    }
    *opcode = *opc;
    *rest = arg.substr(eq + 1);
    return std::nullopt;
}

} // namespace

// Applies one "[OPCODE=]MODE", "OPCODE=STATUS" or "OPCODE=TEXT" setting;
// the error text on failure.
std::optional<std::string> set_mode(Config &cfg, const std::string &arg)
{
    // The whole argument is tried as a mode first. "late" changes the default, which opcodes with
    // an entry of their own ignore; "ALERT=late" fails here and goes on to be split.
    if (auto m = parse_mode(arg)) {
        cfg.default_mode = *m;
        return std::nullopt;
    }
    uint32_t opc = 0;
    std::string rest;
    if (auto problem = split_opcode_arg(arg,
                                        "a MODE or OPCODE=MODE (modes: normal, silent, "
                                        "late, short, garbage, lie)",
                                        &opc, &rest)) {
        return problem;
    }
    auto m = parse_mode(rest);
    if (!m) {
        return "unknown mode \"" + rest + "\" (modes: normal, silent, late, short, garbage, lie)";
    }
    cfg.modes[opc] = *m;
    return std::nullopt;
}

std::optional<std::string> set_status(Config &cfg, const std::string &arg)
{
    uint32_t opc = 0;
    std::string rest;
    if (auto problem = split_opcode_arg(arg, "OPCODE=STATUS", &opc, &rest)) {
        return problem;
    }
    // The limit makes the narrowing cast below lossless.
    auto v = parse_number(rest, UINT32_MAX);
    if (!v) {
        return "status \"" + rest + "\" is not a number from 0 to 4294967295 (0xffffffff)";
    }
    cfg.statuses[opc] = static_cast<uint32_t>(*v);
    return std::nullopt;
}

std::optional<std::string> set_text(Config &cfg, const std::string &arg)
{
    uint32_t opc = 0;
    std::string rest;
    if (auto problem = split_opcode_arg(arg, "OPCODE=TEXT", &opc, &rest)) {
        return problem;
    }
    // An empty text is accepted: after "ALERT=" text_for returns the empty string, no longer "OK".
    cfg.texts[opc] = rest;
    return std::nullopt;
}

bool Config::scripted(uint32_t opcode) const
{
    // An entry counts by its presence, not its value, so even a status of 0 makes the opcode
    // scripted. A default mode other than normal scripts each opcode except those set back to
    // normal, as with "ALERT=normal".
    if (statuses.count(opcode) != 0 || texts.count(opcode) != 0 ||
        mode_for(opcode) != Mode::Normal) {
        return true;
    }
    // The flag is tested instead of the size of answer_data, so data given as empty still counts.
    return opcode == CALLHOME_OPC_CLIENT_MSG && answer_data_given;
}
} // namespace callhome_sim
