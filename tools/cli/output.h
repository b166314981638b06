// What every `callhome` subcommand prints: one JSON line per result, the
// exit statuses they share, and one line on stderr for wrong arguments.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include <json-glib/json-glib.h>

#include "callhome.h"

namespace callhome_cli {

// Exit statuses, shared by every subcommand: the same cause, the same status.
enum Exit : int {
    kOk = 0,         // the operation succeeded (service status 0, message sent)
    kRefused = 1,    // the service answered with another status
    kUsage = 2,      // wrong arguments or unreadable input
    kNoExchange = 3, // nothing could be sent, or nothing came in time
    kBadReply = 4,   // what arrived cannot be read (a short reply, a bad payload)
    kOutputLost = 5, // a result line could not be written to standard output
};

// The general help's table of exit statuses and its environment, and the
// line every subcommand's help refers to them with.
extern const char *const kExitStatusHelp;
extern const char *const kEnvHelp;
extern const char *const kSeeGeneralHelp;

// "callhome SUB: MSG" on stderr; kUsage.
int usage(const char *sub, const std::string &msg);

// The object as one line on standard output, flushed. A line that cannot
// be written is remembered: see output_error().
void print_json(JsonObject *obj);

// The error (errno) of the first result line that could not be written
// out, 0 when every line went out. The command then ends with kOutputLost.
int output_error();

// {"event": EVENT} as one line.
void print_event(const char *event);

// A JSON object printed as one line when it goes out of scope.
class Output {
public:
    explicit Output(const char *operation);
    Output(const Output &) = delete;
    Output &operator=(const Output &) = delete;
    ~Output();
    JsonObject *obj() const { return obj_; }

private:
    JsonObject *obj_;
};

struct Attempt;

// Prints a filled callhome_reply and returns its exit status, explaining a
// failed exchange (with `attempt`) or the service's refusal.
int report_reply(JsonObject *obj, const callhome_reply &reply, const Attempt &attempt);

// For a send that hands back nothing: "sent" true, or false with the
// transport's failure explained; the exit status.
int report_sent(JsonObject *obj, const Attempt &attempt);

// Prints a request payload decoded, for --dry-run.
void print_decoded(uint32_t opcode, const uint8_t *data, size_t len);

} // namespace callhome_cli
