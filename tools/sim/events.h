// The simulator's output: one JSON object per line on standard output.
#pragma once

#include <cstdint>
#include <string>

#include <json-glib/json-glib.h>

#include "vesk.h"

namespace callhome_sim {

// One output line under construction, stamped with the time and its kind.
class Event {
public:
    explicit Event(const char *kind);
    Event(const Event &) = delete;
    Event &operator=(const Event &) = delete;
    ~Event() { json_object_unref(obj_); }

    JsonObject *obj() const { return obj_; }

    // Queues the line for standard output (event_output.h), which writes
    // it by the end of the serving loop's round.
    void emit();

private:
    JsonObject *obj_;
    bool received_; // a "received" line: the first to go when the reader lags
};

// The "time" member: the UTC time in ISO 8601 with microseconds, as
// "2027-01-03T03:23:12.123456Z" (no fraction at a whole second).
std::string utc_time_text();

// {"node", "ap", "name"} of a destination; name null without a label.
JsonObject *addr_object(const vesk_addr &a, const char *label);

// "0x" and sixteen hex digits.
std::string hex_id(uint64_t v);

// Notes how writing an event line ended (0, or its errno): the first
// failure is said once on standard error; the simulator goes on serving and
// ends with status 1 (see events_lost).
void note_output(int error);

// True once an event line could not be written out.
bool events_lost();

// "callhome-sim: LINE" on standard error, texts from outside in it (a path
// from the environment, a file's) shown escaped as one line.
void say(const std::string &line);

// An "error" event with the message.
void report_error(const std::string &what);

// Sets `key` to the text `s`, bytes that are not UTF-8 replaced (a NUL
// inside it too, where a C string would end it).
void set_text_member(JsonObject *o, const char *key, const std::string &s);

// A destination as printed: the password of its userinfo replaced by "***",
// whether or not the text parses as a URL. The authority begins after the
// first "//" that precedes every "@" (at the text's start when none does)
// and ends at its first "/", "?" or "#"; the userinfo is what precedes its last
// "@", and the password what follows the userinfo's first ":". So that a
// password holding an unescaped "/" or "@" is hidden whole too, the
// authority runs on past a "/" that follows a ":" and more than a port with
// no "@" before it (as in "u:pa/ss@host").
std::string hide_password(const std::string &destination);

// For EMFILE and ENFILE: which limit of open files was reached and how to
// raise it; empty for any other error.
std::string open_files_problem(int error);

// Milliseconds of the monotonic clock.
int64_t now_ms();

} // namespace callhome_sim
