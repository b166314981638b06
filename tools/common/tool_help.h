// The tools' options as GLib parses them: the end of an option table, the
// tools' --help (GLib's help text with the tool's own synopsis in place of
// GLib's usage line, which shows a bare "[OPTION…]", a "?" outside UTF-8
// locales) and a --help option of the tool's own to ask for it, and GLib's
// parse errors in the tools' words.
#pragma once

#include <string>

#include <glib.h>

namespace callhome_tools {

// Every option that takes a text is G_OPTION_ARG_FILENAME(_ARRAY): GLib
// hands those on as the bytes given, as it does the positional arguments,
// where G_OPTION_ARG_STRING would convert them from the locale's character
// set (ASCII without setlocale, or in the C locale) and refuse any other.
//
// The terminating entry of an option table (GLib's macro is C-only).
inline constexpr GOptionEntry kOptionEnd = {nullptr, 0,       0,      G_OPTION_ARG_NONE,
                                            nullptr, nullptr, nullptr};

// The --help entry; GLib's own help must be off (set_help_enabled FALSE).
inline GOptionEntry help_entry(gboolean *flag)
{
    return {"help", 'h', 0, G_OPTION_ARG_NONE, flag, "Show this help and stop", nullptr};
}

// The help of `ctx` with `synopsis` ("callhome alert [OPTION]... NAME") as
// the usage line.
inline std::string help_text(GOptionContext *ctx, const std::string &synopsis)
{
    gchar *help = g_option_context_get_help(ctx, TRUE, nullptr);
    std::string text = help;
    g_free(help);
    // GLib's text begins "Usage:\n  PROGRAM [OPTION…] PARAMETERS\n".
    const size_t start = text.find('\n');
    const size_t end = start == std::string::npos ? start : text.find('\n', start + 1);
    if (end == std::string::npos) {
        return "Usage:\n  " + synopsis + "\n\n" + text;
    }
    text.replace(start + 1, end - start - 1, "  " + synopsis);
    return text;
}

// GLib's message for an option it could not parse, begun in lower case as
// the tools' own messages are ("unknown option --wiat").
inline std::string option_error_text(const GError *err)
{
    std::string text = err->message;
    if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') {
        text[0] = static_cast<char>(text[0] - 'A' + 'a');
    }
    return text;
}

} // namespace callhome_tools
