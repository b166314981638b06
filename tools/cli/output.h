// What every `callhome` subcommand prints: one JSON line per result, the
// exit statuses they share, and one line on stderr for wrong arguments.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include <json-glib/json-glib.h>

#include "callhome.h"

namespace callhome_cli {

// Exit statuses, shared by every subcommand.
enum Exit : int {
    kOk = 0,          // the operation succeeded (service status 0, message sent)
    kRefused = 1,     // the service (or the library) answered with another status
    kUsage = 2,       // wrong arguments
    kNoExchange = 3,  // nothing could be sent, or no reply came in time
    kBadReply = 4,    // the reply was too short to read
};

extern const char *const kExitStatusHelp;
extern const char *const kEnvHelp;

// "callhome SUB: MSG" on stderr; kUsage.
int usage(const char *sub, const std::string &msg);

// The object as one line on standard output, flushed.
void print_json(JsonObject *obj);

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

// The exit status of a service status word.
int status_exit(uint32_t status);

// Prints a filled callhome_reply and returns its exit status.
int report_reply(JsonObject *obj, const callhome_reply &reply);

// Prints a request payload decoded, for --dry-run.
void print_decoded(uint32_t opcode, const uint8_t *data, size_t len);

} // namespace callhome_cli
