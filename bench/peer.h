// The processes the transport benchmarks run beside the benchmark itself,
// each a fresh execution of the benchmark binary in a role of its own:
//
//   peer:   the service stand-in. Serves the service and no-reply
//           destinations on the local transport and answers every request
//           at once with a status reply; on the same poll loop it answers
//           raw Unix-socket requests with a reply of the same size, and
//           counts what senders deliver to its raw sink, checking every
//           message against the payload it expects.
//   sender: sends a number of alerts without reply once released: through
//           the library, or the same payload directly on the transport, or
//           as raw datagrams.
//
// Sockets live in a private runtime directory (VESK_LOCAL_DIR).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace callhome_bench {

// Role arguments: argv[1] is one of these when the binary runs a role.
inline constexpr const char *kPeerRole = "--role=peer";
inline constexpr const char *kSenderRole = "--role=sender";

// The typical alert every transport benchmark sends.
inline constexpr const char *kAlertName = "FAN_FAILURE";
inline constexpr const char *kProcessName = "envmon";
inline constexpr const char *kMesgDesc = "fan 2 stopped";
// The peer's status reply: status 0, text "ok".
inline constexpr uint8_t kStatusReply[] = {0, 0, 0, 0, 'o', 'k', 0};

// Raw exchanges shaped as the local transport calls the kernel: its 36-byte
// header before the payload, in two pieces (sendmsg and recvmsg with two
// buffers), the whole address structure given on every send and the
// sender's address taken on every receive, and time limits on the client's
// socket. A request of that shape begins with this header, so the peer
// answers it in the same shape: the header and the status reply.
inline constexpr size_t kShapedHeaderSize = 36;
inline constexpr uint8_t kShapedHeader[kShapedHeaderSize] = {'S', 'H', 'P', 'D'};

// Socket file names in the runtime directory.
inline constexpr const char *kRawRequestSocket = "bench-raw-rr";
inline constexpr const char *kRawSinkSocket = "bench-raw-sink";
inline constexpr const char *kControlSocket = "bench-control";

// Control messages between the benchmark and the peer, over the control
// socket: the benchmark asks the peer to count `expected` messages of one
// kind; the peer answers once it has them all, or when it gives up waiting.
enum class Kind : uint32_t {
    TransportAlerts = 1, // alerts arriving at the no-reply destination
    RawDatagrams = 2     // datagrams arriving at the raw sink
};
struct CountRequest {
    uint32_t magic;
    Kind kind;
    uint32_t expected;
};
struct CountReport {
    uint32_t magic;
    uint32_t received; // messages of the kind, intact
    uint32_t garbled;  // messages of the kind whose bytes were not the payload
};
inline constexpr uint32_t kControlMagic = 0x43484231u; // "CHB1"
// Longest the peer waits for the counted messages.
inline constexpr int kCountWaitMs = 30000;

inline constexpr const char *kSimClientRole = "--role=sim-client";

// Starts a fresh execution of this binary with `args`. Descriptors are
// close-on-exec; those in `keep` stay open in it. With `runtime_dir` it
// runs in that runtime directory instead of this process's.
pid_t spawn_self(const std::vector<std::string> &args, const std::vector<int> &keep,
                 const char *runtime_dir);

// Runs the role named by argv[1] and returns its exit status; -1 when
// argv[1] names no role.
int run_role(int argc, char **argv);

// The typical alert's payload, as the library encodes it.
std::string typical_alert_payload();

} // namespace callhome_bench
