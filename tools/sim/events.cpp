// The simulator's output lines.
#include "events.h"

#include <sys/resource.h>
#include <time.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <utility>

#include <glib.h>

#include "callhome_decode.h"
#include "tool_streams.h"
#include "event_output.h"

namespace callhome_sim {

Event::Event(const char *kind)
    : obj_(json_object_new()), received_(std::strcmp(kind, "received") == 0)
{
    json_object_set_string_member(obj_, "time", utc_time_text().c_str());
    json_object_set_string_member(obj_, "event", kind);
}

void Event::emit()
{
    std::string line = callhome_tools::to_json_line(obj_);
    line.push_back('\n');
    EventOutput::get().add(std::move(line), received_);
}

namespace {

bool g_events_lost = false;

} // namespace

void note_output(int error)
{
    if (error == 0 || g_events_lost) {
        return;
    }
    g_events_lost = true;
    say(std::string("cannot write events to standard output: ") + std::strerror(error) +
        "; the events from here on are lost, the simulator goes on serving and will exit with "
        "status 1; give it an output it can write to");
}

bool events_lost() { return g_events_lost; }

void say(const std::string &line)
{
    std::fprintf(stderr, "callhome-sim: %s\n", callhome_tools::shown_text(line).c_str());
    std::fflush(stderr);
}

std::string utc_time_text()
{
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    tm t{};
    gmtime_r(&ts.tv_sec, &t);
    const long usec = ts.tv_nsec / 1000;
    char buf[48];
    int n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", t.tm_year + 1900,
                          t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
    if (usec != 0 && n > 0 && static_cast<size_t>(n) < sizeof buf) {
        n += std::snprintf(buf + n, sizeof buf - static_cast<size_t>(n), ".%06ld", usec);
    }
    return std::string(buf) + "Z";
}

// The caller owns the returned object until it hands it to a parent.
JsonObject *addr_object(const vesk_addr &a, const char *label)
{
    JsonObject *o = json_object_new();
    json_object_set_int_member(o, "node", a.node);
    json_object_set_int_member(o, "ap", a.ap);
    if (label != nullptr) {
        json_object_set_string_member(o, "name", label);
    } else {
        json_object_set_null_member(o, "name");
    }
    return o;
}

std::string hex_id(uint64_t v)
{
    char buf[24];
    // The cast matches %llx on platforms where uint64_t is unsigned long. The result takes 19
    // bytes with its NUL.
    std::snprintf(buf, sizeof buf, "0x%016llx", static_cast<unsigned long long>(v));
    return buf;
}

void report_error(const std::string &what)
{
    Event e("error");
    set_text_member(e.obj(), "message", what);
    e.emit();
}

std::string open_files_problem(int error)
{
    if (error == ENFILE) {
        return "too many open files in the system (ENFILE): close some programs, or raise "
               "the system's limit (sysctl fs.file-max)";
    }
    if (error != EMFILE) {
        return {};
    }
    rlimit lim{};
    // This wording remains when the limit cannot be read or is infinite, as there is then no
    // number to quote.
    std::string limit = "its limit of open files";
    if (getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY) {
        limit = "its limit of " + std::to_string(lim.rlim_cur) + " open files";
    }
    return "too many open files (EMFILE): the simulator reached " + limit +
           "; raise ulimit -n (to 1024, for example)";
}

int64_t now_ms()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // Fractions of a millisecond are cut off: 2 s and 5500000 ns give 2005.
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

std::string hide_password(const std::string &destination)
{
    const std::string_view text(destination);
    // The authority follows the first "//" (as in "SCHEME://"), when that
    // comes before any "@"; else the text is taken as an authority.
    const size_t slashes = text.find("//");
    // npos is the largest size_t, so the comparison fails without "//" and holds when "//" is
    // there but no "@".
    const size_t start = slashes < text.find('@') ? slashes + 2 : 0;
    std::string_view authority = text.substr(start, text.find_first_of("?#", start) - start);
    const size_t slash = authority.find('/');
    if (slash != std::string_view::npos) {
        // The authority ends at this "/" unless what precedes it can only
        // be a user and the start of a password: a ":" followed by more
        // than a port, and no "@".
        const std::string_view head = authority.substr(0, slash);
        // In "u:pa/ss@host" the head is "u:pa"; "pa" is no port, so the authority keeps running to
        // the "@". In "host:80/x@y" the head is "host:80", and the authority ends there. A final
        // ']' closes a bracketed address without a port. The test for a missing colon also ensures
        // that head is not empty when back() is called.
        const size_t colon = head.rfind(':');
        if (head.find('@') != std::string_view::npos || colon == std::string_view::npos ||
            head.back() == ']' ||
            head.find_first_not_of("0123456789", colon + 1) == std::string_view::npos) {
            authority = head;
        }
    }
    const size_t at = authority.rfind('@');
    const size_t colon = authority.find(':');
    // Without an "@", or with the first ':' after it (a port), there is no password to mask.
    if (at == std::string_view::npos || colon == std::string_view::npos || colon > at) {
        return destination;
    }
    return destination.substr(0, start + colon + 1) + "***" + destination.substr(start + at);
}

void set_text_member(JsonObject *o, const char *key, const std::string &s)
{
    gchar *valid = g_utf8_make_valid(s.data(), static_cast<gssize>(s.size()));
    json_object_set_string_member(o, key, valid);
    g_free(valid);
}

} // namespace callhome_sim
