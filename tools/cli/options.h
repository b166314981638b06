// Reading a `callhome` subcommand's arguments: its option table and --help,
// numbers, NAME=VALUE pairs and whole inputs.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <glib.h>

#include "tool_help.h"
#include "tool_numbers.h"

namespace callhome_cli {

using callhome_tools::kOptionEnd;

// An unsigned number as every tool reads one.
using callhome_tools::parse_unsigned;

// A signed number from `min` to `max`, written likewise.
std::optional<int64_t> parse_signed(const char *s, int64_t min, int64_t max);

// "NAME=VALUE" (the value may be empty and may hold further '=').
bool split_pair(const char *arg, std::string *name, std::string *value);

// Reads a whole file, or standard input for nullptr or "-".
bool read_input(const char *path, std::vector<uint8_t> &out, std::string *error);

// Parses a subcommand's options; on failure returns the exit status to use.
class Parser {
public:
    Parser(const char *sub, const char *params, const char *summary, const char *extra_help);
    Parser(const Parser &) = delete;
    Parser &operator=(const Parser &) = delete;
    ~Parser() { g_option_context_free(ctx_); }

    void add(const GOptionEntry *entries)
    {
        g_option_context_add_main_entries(ctx_, entries, nullptr);
    }

    // Leaves what looks like an unknown option (such as "-1") among the
    // positional arguments.
    void keep_unknown_options() { g_option_context_set_ignore_unknown_options(ctx_, TRUE); }

    // argv[0] is the subcommand. Leaves the positional arguments in args().
    // --help prints the help and gives status 0.
    std::optional<int> parse(int argc, char **argv, int min_args, int max_args);

    const std::vector<char *> &args() const { return args_; }

    // "callhome SUB [OPTION]... PARAMS", the usage line of the help.
    std::string synopsis() const;

private:
    const char *sub_;
    std::string params_;
    GOptionContext *ctx_;
    std::vector<char *> args_;
};

// Frees what GOptionContext stored, on every path.
struct OptStrings {
    std::vector<gchar ***> arrays;
    std::vector<gchar **> strings;
    ~OptStrings()
    {
        for (gchar ***a : arrays) {
            g_strfreev(*a);
        }
        for (gchar **s : strings) {
            g_free(*s);
        }
    }
};

// A --timeout-like option in transport units; `fallback` when not given,
// nothing when the text is not a number of units (or is 0 and zero_ok is
// false).
std::optional<uint32_t> parse_units(const char *text, uint32_t fallback, bool zero_ok);

} // namespace callhome_cli
