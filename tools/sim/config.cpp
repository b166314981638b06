// Answer modes and settings of callhome-sim, and the parsing of their text.
#include "config.h"

#include <cerrno>
#include <cstdlib>

#include <glib.h>

#include "callhome.h"
#include "callhome_decode.h"

namespace callhome_sim {

namespace {

struct ModeName {
    Mode mode;
    const char *name;
};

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
    if (s.empty() || s[0] == '-' || s[0] == '+' || g_ascii_isspace(s[0])) {
        return std::nullopt;
    }
    errno = 0;
    char *end = nullptr;
    unsigned long long v = std::strtoull(s.c_str(), &end, 0);
    if (errno != 0 || *end != '\0' || v > max) {
        return std::nullopt;
    }
    return static_cast<uint64_t>(v);
}

std::optional<uint32_t> parse_opc(const std::string &s)
{
    uint32_t v = 0;
    if (!callhome_tools::parse_opcode(s.c_str(), &v)) {
        return std::nullopt;
    }
    return v;
}

// The three destinations of the service.
namespace {

// "OPCODE=REST" split at the first '='; the opcode as number or name.
bool split_opcode_arg(const std::string &arg, uint32_t *opcode, std::string *rest)
{
    size_t eq = arg.find('=');
    if (eq == std::string::npos) {
        return false;
    }
    auto opc = parse_opc(arg.substr(0, eq));
    if (!opc) {
        return false;
    }
    *opcode = *opc;
    *rest = arg.substr(eq + 1);
    return true;
}

} // namespace

// Applies one "[OPCODE=]MODE", "OPCODE=STATUS" or "OPCODE=TEXT" setting;
// the error text on failure.
std::optional<std::string> set_mode(Config &cfg, const std::string &arg)
{
    if (auto m = parse_mode(arg)) {
        cfg.default_mode = *m;
        return std::nullopt;
    }
    uint32_t opc = 0;
    std::string rest;
    if (!split_opcode_arg(arg, &opc, &rest)) {
        return "mode \"" + arg + "\" is neither MODE nor OPCODE=MODE";
    }
    auto m = parse_mode(rest);
    if (!m) {
        return "unknown mode \"" + rest + "\"";
    }
    cfg.modes[opc] = *m;
    return std::nullopt;
}

std::optional<std::string> set_status(Config &cfg, const std::string &arg)
{
    uint32_t opc = 0;
    std::string rest;
    if (!split_opcode_arg(arg, &opc, &rest)) {
        return "status \"" + arg + "\" is not OPCODE=STATUS";
    }
    auto v = parse_number(rest, UINT32_MAX);
    if (!v) {
        return "status \"" + rest + "\" is not a 32-bit number";
    }
    cfg.statuses[opc] = static_cast<uint32_t>(*v);
    return std::nullopt;
}

std::optional<std::string> set_text(Config &cfg, const std::string &arg)
{
    uint32_t opc = 0;
    std::string rest;
    if (!split_opcode_arg(arg, &opc, &rest)) {
        return "text \"" + arg + "\" is not OPCODE=TEXT";
    }
    cfg.texts[opc] = rest;
    return std::nullopt;
}

bool Config::scripted(uint32_t opcode) const
{
    if (statuses.count(opcode) != 0 || texts.count(opcode) != 0 ||
        mode_for(opcode) != Mode::Normal) {
        return true;
    }
    return opcode == CALLHOME_OPC_CLIENT_MSG && answer_data_given;
}
} // namespace callhome_sim
