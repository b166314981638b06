// The local transport's socket operations: addresses in the runtime
// directory, binding (over a dead session's socket file), and sending and
// reading one checked datagram.
#pragma once

#include <sys/un.h>

#include <cstdint>
#include <string>

#include "session.h"
#include "wire.h"

namespace vesk_local {

// The address of a socket file; false when the path does not fit.
bool make_address(const std::string &path, sockaddr_un *addr);

// `name` inside the directory `dir`.
std::string path_in(const std::string &dir, const std::string &name);

enum class BindResult { Bound, InUse, Failed };

// Binds the session's socket under its name in the held directory (and
// notes the socket file's identity in the session),
// replacing a stale socket file of a dead session. The socket file gets no
// access for group or others, whatever the umask.
BindResult bind_socket(Session &s);

// Removes the socket files of dead client sessions from the session's
// directory, with the subscription markers of dead sessions. False, with
// the cause noted, when the directory cannot be read.
bool remove_stale_files(const Session &s);

// Whether a live session listens on the socket file `path`.
bool is_listening(const std::string &path);

// Removes the session's socket file if it is still the one it bound.
void unlink_if_ours(const Session &s);

// Room for the largest datagram and a bounded wait for room at a receiver.
bool configure_socket(Session &s);

// Sends one datagram from the session's socket to the socket `to`, waiting
// for room at most until `deadline` (steady clock, ms), of which `now` is a
// reading taken just before (the first try waits from it, so that a send
// that goes through at once reads the clock no more); false with errno set
// on failure (EAGAIN: the peer's queue stayed full).
bool send_datagram(Session &s, const PeerName &to, const uint8_t *header, const void *payload,
                   uint32_t len, int64_t deadline, int64_t now);

// Delivers to every subscriber of the opcode; the number reached, or -1 when
// the directory cannot be read (the cause noted). Subscribers not reached
// are noted in s.unreached; one found dead, or whose queue stayed full for
// several deliveries in a row, loses its subscription.
int32_t send_to_subscribers(Session &s, uint32_t opcode, const uint8_t *header, const void *payload,
                            uint32_t len, int64_t deadline);

enum class ReadResult { Message, Nothing, Dropped, Failed };

// Takes one datagram from the socket into `out` (a fresh record), without
// waiting, and checks it, its sender included: it must be a socket of this
// runtime directory with a name of this transport.
ReadResult read_datagram(Session &s, Record *out);

// Waits until a datagram is there to read or `wait_ms` (> 0) has passed.
// poll's timer ends on time however long the wait, where a socket's receive
// timeout rides the kernel's coarse timers. A signal ends it early: the
// caller waits again for what is left. False on another error, with errno
// set.
bool wait_readable(const Session &s, int64_t wait_ms);

// Milliseconds of the steady clock.
int64_t now_ms();

} // namespace vesk_local
