// `callhome decode` and `callhome error-string`: the tools' decoder and the
// relay's operator messages, without any exchange.
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include <glib.h>
#include <json-glib/json-glib.h>

#include "callhome.h"
#include "callhome_decode.h"
#include "commands.h"
#include "explain.h"
#include "options.h"
#include "output.h"

namespace callhome_cli {

using callhome_tools::Direction;

namespace {

// Replaces hex text (whitespace ignored) by its bytes; the problem when it
// is not hex text.
std::optional<std::string> from_hex(std::vector<uint8_t> &data)
{
    // Collected apart from `data` and swapped in at the end, so rejected text leaves the caller's
    // bytes as they were.
    std::vector<uint8_t> bytes;
    int digits = 0;
    unsigned acc = 0;
    for (uint8_t c : data) {
        // Whitespace is dropped even between the two digits of one byte: "4 1" gives the single
        // byte 0x41.
        if (g_ascii_isspace(c)) {
            continue;
        }
        int v = g_ascii_xdigit_value(static_cast<gchar>(c));
        if (v < 0) {
            return "the input is not hex text";
        }
        acc = acc * 16 + static_cast<unsigned>(v);
        // The first digit of a pair is the high half: for "4f", `acc` goes from 4 to 4 * 16 + 15 =
        // 79, which is 0x4f. Resetting both variables keeps one pair from leaking into the next.
        if (++digits == 2) {
            bytes.push_back(static_cast<uint8_t>(acc));
            acc = 0;
            digits = 0;
        }
    }
    // A leftover digit means half a byte. Empty or all-whitespace text passes this test and yields
    // an empty payload.
    if (digits != 0) {
        return "the hex text has an odd number of digits";
    }
    data.swap(bytes);
    return std::nullopt;
}

} // namespace

int cmd_error_string(int argc, char **argv)
{
    Parser p("error-string", "CODE", "Prints the operator message of a relay result code.",
             "CODE is a decimal number (negative allowed) or 0x...; prints\n"
             "{\"operation\":\"error-string\",\"code\":CODE,\"message\":\"...\"} (the message\n"
             "is empty for code 0).");
    // A negative code such as -3 starts with a dash, as an option does, so it has to get through
    // option parsing as the CODE argument.
    p.keep_unknown_options();
    if (auto rc = p.parse(argc, argv, 1, 1)) {
        return *rc;
    }
    // The signed reading is tried first. A value above INT32_MAX gets a second, unsigned reading
    // whose 32 bits are reinterpreted: 0xffffffff is out of range here, is read below as
    // 4294967295 and becomes code -1.
    auto code = parse_signed(p.args()[0], INT32_MIN, INT32_MAX);
    if (!code) {
        auto u = parse_unsigned(p.args()[0], UINT32_MAX);
        if (!u) {
            return usage("error-string",
                         std::string("CODE \"") + p.args()[0] + "\" is not a number");
        }
        code = static_cast<int32_t>(static_cast<uint32_t>(*u));
    }
    Output out("error-string");
    json_object_set_int_member(out.obj(), "code", *code);
    // JSON strings must be UTF-8, so the message is repaired into a new string, which is freed
    // once the object has its own copy.
    gchar *msg = g_utf8_make_valid(call_home_client_get_error_string(static_cast<int>(*code)), -1);
    json_object_set_string_member(out.obj(), "message", msg);
    g_free(msg);
    return kOk;
}

int cmd_decode(int argc, char **argv)
{
    gchar *opcode_text = nullptr;
    gboolean reply = FALSE;
    gboolean hex_input = FALSE;
    // Takes the address of `opcode_text`, since GLib fills in the pointer during the parse, after
    // this object is built.
    OptStrings owned{{}, {&opcode_text}};
    const GOptionEntry entries[] = {
        {"opcode", 'o', 0, G_OPTION_ARG_FILENAME, &opcode_text,
         "The message's opcode, as a number or a name below (required)", "OPCODE"},
        {"reply", 'r', 0, G_OPTION_ARG_NONE, &reply,
         "Decode the service's reply to OPCODE instead of the request", nullptr},
        {"hex", 'x', 0, G_OPTION_ARG_NONE, &hex_input,
         "The input is hex text (whitespace ignored), not raw bytes", nullptr},
        kOptionEnd,
    };
    // Needs a name of its own: `p` receives a pointer into this string, which a temporary would
    // leave dangling before the parse.
    const std::string extra =
        "A payload that does not decode gives status 4, with \"error\" saying why.\n"
        "A payload file comes from --dry-run, e.g.\n"
        "  callhome alert NAME --dry-run | jq -r .hex > payload.hex\n"
        "  callhome decode --opcode ALERT --hex payload.hex\n\n"
        "Opcodes:\n" +
        callhome_tools::opcode_names_help("  ");
    Parser p("decode", "[FILE]",
             "Prints a payload (from FILE or standard input) in the simulator's JSON form.",
             extra.c_str());
    p.add(entries);
    if (auto rc = p.parse(argc, argv, 0, 1)) {
        return *rc;
    }
    uint32_t opcode = 0;
    if (opcode_text == nullptr) {
        return usage("decode", "--opcode is required");
    }
    if (!callhome_tools::parse_opcode(opcode_text, &opcode)) {
        return usage("decode", std::string("--opcode \"") + opcode_text + "\" is not an opcode");
    }
    std::vector<uint8_t> data;
    std::string error;
    if (!read_input(p.args().empty() ? nullptr : p.args()[0], data, &error)) {
        return usage("decode", error);
    }
    if (hex_input) {
        // Bad hex is a usage error and prints no JSON, unlike a payload that converts but does not
        // decode.
        if (auto problem = from_hex(data)) {
            return usage("decode", *problem);
        }
    }
    JsonObject *obj = json_object_new();
    // `obj` is filled in place and printed on failure too, so standard output still gets its
    // result line along with the error status.
    bool ok = callhome_tools::decode_into(obj, opcode, data.data(), data.size(),
                                          reply ? Direction::Reply : Direction::Request);
    int rc = kOk;
    if (!ok) {
        const char *why = json_object_has_member(obj, "error")
                              ? json_object_get_string_member(obj, "error")
                              : "it has no layout in this direction";
        // Copied before explain() runs: `why` may point into the "error" member of `obj`, and
        // explain() replaces that member.
        const std::string reason = why != nullptr ? why : "";
        rc = explain(obj, "bad_payload", reason, "the payload does not decode: " + reason,
                     kBadReply);
    }
    print_json(obj);
    json_object_unref(obj);
    return rc;
}

} // namespace callhome_cli
