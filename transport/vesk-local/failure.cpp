// The last failure's record: one per thread, like errno, so that a program
// can say why a call failed after the library has handed on only its -1.
#include "failure.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>

namespace vesk_local {

namespace {

// Of the default TLS model, as every thread-local of the transport: a
// library that needs the static TLS block (initial-exec) cannot be loaded
// with dlopen into a running program, which may have no room left there.
thread_local vesk_local_failure t_failure{};
thread_local const char *t_operation = "";
thread_local int64_t t_received = -1;

// Copies `from` into `room` bytes at `to`, cut to fit, always terminated.
void copy_text(char *to, size_t room, const char *from)
{
    const size_t n = strnlen(from, room - 1);
    std::memcpy(to, from, n);
    to[n] = '\0';
}

} // namespace

void note_operation(const char *operation) { t_operation = operation; }

// Field by field rather than from a cleared copy: the record holds a 4 KiB
// path, and receives that find nothing note a failure on every call of a
// serving loop. Texts are emptied by their first byte.
void note_failure(vesk_local_cause cause, int error)
{
    vesk_local_failure &f = t_failure;
    f.cause = cause;
    f.error = error;
    copy_text(f.operation, sizeof f.operation, t_operation);
    f.path[0] = '\0';
    f.reason[0] = '\0';
    f.dest = vesk_addr{0, 0};
    f.size = 0;
    f.limit = 0;
    f.count = 0;
}

void note_runtime_dir(const std::string &path, const char *reason, int error)
{
    note_failure(VESK_LOCAL_CAUSE_RUNTIME_DIR, error);
    copy_text(t_failure.path, sizeof t_failure.path, path.c_str());
    if (error != 0) {
        std::snprintf(t_failure.reason, sizeof t_failure.reason, "%s: %s", reason,
                      std::strerror(error));
    } else {
        copy_text(t_failure.reason, sizeof t_failure.reason, reason);
    }
}

void note_destination(vesk_addr dest, const std::string &path)
{
    t_failure.dest = dest;
    copy_text(t_failure.path, sizeof t_failure.path, path.c_str());
}

void note_too_large(uint64_t size, uint64_t limit)
{
    note_failure(VESK_LOCAL_CAUSE_TOO_LARGE);
    t_failure.size = size;
    t_failure.limit = limit;
}

void note_time_limit(uint64_t limit_ms, uint64_t dropped)
{
    t_failure.limit = limit_ms;
    t_failure.count = dropped;
}

void note_received(uint32_t size) { t_received = size; }

} // namespace vesk_local

using namespace vesk_local;

extern "C" {

const vesk_local_failure *vesk_local_last_failure(void) { return &t_failure; }

void vesk_local_clear_failure(void)
{
    t_failure = vesk_local_failure{};
    t_received = -1;
}

int64_t vesk_local_last_received_size(void) { return t_received; }

const char *vesk_local_cause_name(vesk_local_cause cause)
{
    switch (cause) {
    case VESK_LOCAL_CAUSE_NONE: return "none";
    case VESK_LOCAL_CAUSE_RUNTIME_DIR: return "runtime_dir";
    case VESK_LOCAL_CAUSE_NO_PEER: return "no_peer";
    case VESK_LOCAL_CAUSE_IN_USE: return "in_use";
    case VESK_LOCAL_CAUSE_TOO_LARGE: return "too_large";
    case VESK_LOCAL_CAUSE_TIMEOUT: return "timeout";
    case VESK_LOCAL_CAUSE_PEER_GONE: return "peer_gone";
    case VESK_LOCAL_CAUSE_MALFORMED: return "malformed_reply";
    case VESK_LOCAL_CAUSE_PEER_BUSY: return "peer_busy";
    case VESK_LOCAL_CAUSE_BAD_ARGUMENT: return "bad_argument";
    case VESK_LOCAL_CAUSE_SYSTEM: return "system";
    }
    return "unknown";
}

int32_t vesk_local_describe_failure(const vesk_local_failure *f, char *buf, uint32_t size)
{
    if (f == nullptr) {
        f = &t_failure;
    }
    char dest[64];
    std::snprintf(dest, sizeof dest, "node 0x%08" PRIx32 ", access point 0x%" PRIx32, f->dest.node,
                  f->dest.ap);
    int n = 0;
    switch (f->cause) {
    case VESK_LOCAL_CAUSE_NONE: n = std::snprintf(buf, size, "no failure"); break;
    case VESK_LOCAL_CAUSE_RUNTIME_DIR:
        n = std::snprintf(buf, size, "runtime directory %s refused: %s", f->path, f->reason);
        break;
    case VESK_LOCAL_CAUSE_NO_PEER:
        n = std::snprintf(buf, size, "nobody serves the destination (%s) in %s", dest, f->path);
        break;
    case VESK_LOCAL_CAUSE_IN_USE:
        n = std::snprintf(buf, size, "another live session serves the destination (%s) in %s", dest,
                          f->path);
        break;
    case VESK_LOCAL_CAUSE_TOO_LARGE:
        n = std::snprintf(buf, size,
                          "payload of %" PRIu64 " bytes over the limit of %" PRIu64 " bytes",
                          f->size, f->limit);
        break;
    case VESK_LOCAL_CAUSE_TIMEOUT:
        n = std::snprintf(buf, size, "nothing arrived within the time limit of %" PRIu64 " ms",
                          f->limit);
        break;
    case VESK_LOCAL_CAUSE_PEER_GONE:
        n = std::snprintf(buf, size, "the peer (%s) in %s went away", dest, f->path);
        break;
    case VESK_LOCAL_CAUSE_MALFORMED:
        n = std::snprintf(buf, size,
                          "only malformed datagrams (%" PRIu64 ", dropped) arrived within %" PRIu64
                          " ms",
                          f->count, f->limit);
        break;
    case VESK_LOCAL_CAUSE_PEER_BUSY:
        n = std::snprintf(buf, size, "the receiver's queue (%s) stayed full for %" PRIu64 " ms",
                          dest, f->limit);
        break;
    case VESK_LOCAL_CAUSE_BAD_ARGUMENT:
        n = std::snprintf(buf, size, "unknown session, record or argument");
        break;
    case VESK_LOCAL_CAUSE_SYSTEM:
        n = std::snprintf(buf, size, "%s", std::strerror(f->error));
        break;
    }
    return n < 0 ? -1 : n;
}

} // extern "C"
