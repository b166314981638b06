// Argument reading shared by the `callhome` subcommands.
#include "options.h"

#include <fcntl.h>

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "explain.h"
#include "output.h"
#include "tool_help.h"

namespace callhome_cli {

// Base 0 lets the prefix choose the notation: "16", "0x10" and "020" all give 16. Null, empty text
// and leading white space are refused up front, since strtoll() would skip the space and accept
// the rest.
std::optional<int64_t> parse_signed(const char *s, int64_t min, int64_t max)
{
    if (s == nullptr || *s == '\0' || g_ascii_isspace(*s)) {
        return std::nullopt;
    }
    // strtoll() reports overflow through errno but does not clear it on success, so a value left
    // by an earlier call would look like a failure.
    errno = 0;
    char *end = nullptr;
    long long v = std::strtoll(s, &end, 0);
    if (errno != 0 || *end != '\0' || v < min || v > max) {
        return std::nullopt;
    }
    return static_cast<int64_t>(v);
}

// "NAME=VALUE" (the value may be empty and may hold further '=').
bool split_pair(const char *arg, std::string *name, std::string *value)
{
    // The first '=' divides the pair: "a=b=c" gives "a" and "b=c", and "=x" gives an empty name.
    // Without any '=' both outputs stay untouched.
    const char *eq = std::strchr(arg, '=');
    if (eq == nullptr) {
        return false;
    }
    name->assign(arg, static_cast<size_t>(eq - arg));
    value->assign(eq + 1);
    return true;
}

// Reads a whole file, or standard input for nullptr or "-".
bool read_input(const char *path, std::vector<uint8_t> &out, std::string *error)
{
    // One cap for a file and for standard input alike.
    constexpr size_t kMaxInput = 256u << 20;
    // "-" always means standard input, so a file of that name has to be given as "./-".
    const bool from_file = path != nullptr && std::strcmp(path, "-") != 0;
    const std::string source = from_file ? std::string(path) : std::string("standard input");
    int fd = STDIN_FILENO;
    if (from_file) {
        fd = ::open(path, O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            *error = source + ": " + std::strerror(errno);
            return false;
        }
    }
    uint8_t buf[65536];
    bool ok = true;
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            *error = source + ": " + std::strerror(errno);
            ok = false;
            break;
        }
        if (n == 0) {
            break;
        }
        // Tested before the append, so `out` does not grow past the cap; exactly 256 MiB still
        // passes. Bytes are added to what `out` already held, which counts too, and a failure
        // leaves those read so far in it.
        if (out.size() + static_cast<size_t>(n) > kMaxInput) {
            *error = source + ": input larger than 256 MiB";
            ok = false;
            break;
        }
        out.insert(out.end(), buf, buf + n);
    }
    // Standard input belongs to the process and stays open.
    if (from_file) {
        ::close(fd);
    }
    return ok;
}

namespace {

// GLib writes here through the addresses in kCommonEntries. Parser never resets either flag, so
// they last for the whole process.
gboolean g_quiet_option = FALSE;
gboolean g_help_option = FALSE;

// Options every subcommand takes.
const GOptionEntry kCommonEntries[] = {
    {"quiet", 'q', 0, G_OPTION_ARG_NONE, &g_quiet_option,
     "No notices or warnings on standard error (failures are still explained)", nullptr},
    callhome_tools::help_entry(&g_help_option),
    kOptionEnd,
};

// The positional parameters of a synopsis ("update|delete TYPE [NAME]"),
// without the options it shows and without brackets.
std::vector<std::string> parameter_names(const std::string &params)
{
    // "[--text2 PATH] TYPE [NAME]" gives TYPE and NAME: "--text2" is an option, PATH is skipped as
    // its value, and the brackets are dropped.
    std::vector<std::string> names;
    std::string word;
    bool option_value = false; // the word after "--text2" names its value
    // Runs one step past the end, where a made-up space closes the last word.
    for (size_t i = 0; i <= params.size(); ++i) {
        const char c = i < params.size() ? params[i] : ' ';
        if (c != ' ') {
            word += c;
            continue;
        }
        if (word.empty()) {
            continue;
        }
        std::string bare;
        for (char w : word) {
            if (w != '[' && w != ']') {
                bare += w;
            }
        }
        const bool is_option = bare.rfind('-', 0) == 0;
        if (!is_option && !option_value) {
            names.push_back(bare);
        }
        // The word after an option is taken for its value, so in a synopsis a flag without a value
        // must not stand directly before a positional name.
        option_value = is_option;
        word.clear();
    }
    return names;
}

} // namespace

// Parses a subcommand's options; on failure returns the exit status to use.
Parser::Parser(const char *sub, const char *params, const char *summary, const char *extra_help)
    : sub_(sub), params_(params), ctx_(g_option_context_new(params))
{
    // The pointer is kept, not the text, so `sub` must outlive both the Parser and later messages.
    g_subcommand = sub;
    // GLib's built-in help would print and end the process itself; parse() handles --help through
    // g_help_option instead.
    g_option_context_set_help_enabled(ctx_, FALSE);
    g_option_context_set_summary(ctx_, summary);
    std::string desc;
    if (extra_help != nullptr && *extra_help != '\0') {
        desc = std::string(extra_help) + "\n\n";
    }
    desc += std::string("\"--\" ends the options, so that an argument may start with \"-\".\n") +
            kSeeGeneralHelp;
    g_option_context_set_description(ctx_, desc.c_str());
    g_option_context_add_main_entries(ctx_, kCommonEntries, nullptr);
}

std::optional<int> Parser::parse(int argc, char **argv, int min_args, int max_args)
{
    std::string prg = std::string("callhome ") + sub_;
    g_set_prgname(prg.c_str());
    const std::string see = "; see callhome " + std::string(sub_) + " --help";
    GError *err = nullptr;
    if (!g_option_context_parse(ctx_, &argc, &argv, &err)) {
        int rc = usage(sub_, callhome_tools::option_error_text(err) + see);
        g_error_free(err);
        return rc;
    }
    if (g_help_option) {
        std::fputs(callhome_tools::help_text(ctx_, synopsis()).c_str(), stdout);
        std::fflush(stdout);
        return kOk;
    }
    if (g_quiet_option) {
        g_quiet = true;
    }
    args_.assign(argv + 1, argv + argc);
    // GLib leaves "--" in place when an argument after it starts with "-".
    auto dashes = std::find_if(args_.begin(), args_.end(),
                               [](const char *a) { return std::strcmp(a, "--") == 0; });
    if (dashes != args_.end()) {
        args_.erase(dashes);
    }
    if (static_cast<int>(args_.size()) < min_args) {
        const std::vector<std::string> names = parameter_names(params_);
        const std::string missing =
            args_.size() < names.size() ? names[args_.size()] : std::string("an argument");
        return usage(sub_, "missing " + missing + " (usage: " + synopsis() + ")" + see);
    }
    if (static_cast<int>(args_.size()) > max_args) {
        return usage(sub_, std::string("unexpected argument \"") +
                               args_[static_cast<size_t>(max_args)] + "\" (usage: " + synopsis() +
                               ")");
    }
    return std::nullopt;
}

std::string Parser::synopsis() const
{
    std::string s = std::string("callhome ") + sub_ + " [OPTION]...";
    if (!params_.empty()) {
        s += " " + params_;
    }
    return s;
}

std::optional<uint32_t> parse_units(const char *text, uint32_t fallback, bool zero_ok)
{
    if (text == nullptr) {
        return fallback;
    }
    // The upper limit makes the cast below lossless. The fallback above is returned unchecked,
    // even when it is 0 and zero_ok is false.
    auto v = parse_unsigned(text, UINT32_MAX);
    if (!v || (!zero_ok && *v == 0)) {
        return std::nullopt;
    }
    return static_cast<uint32_t>(*v);
}

} // namespace callhome_cli
