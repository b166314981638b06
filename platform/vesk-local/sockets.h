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

// Binds `fd` to `path`, replacing a stale socket file of a dead session.
BindResult bind_socket(int fd, const std::string &path);

// Whether a live session listens on the socket file `path`.
bool is_listening(const std::string &path);

// Removes the session's socket file if it is still the one it bound.
void unlink_if_ours(const Session &s);

// Room for the largest datagram and a bounded wait for room at a receiver.
bool configure_socket(int fd);

// Sends one datagram from the session's socket to the socket `to`; false
// with errno set on failure.
bool send_datagram(const Session &s, const PeerName &to, const uint8_t *header,
                   const void *payload, uint32_t len);

// Delivers to every subscriber of the opcode; the number reached, or -1 when
// the directory cannot be read.
int32_t send_to_subscribers(const Session &s, uint32_t opcode, const uint8_t *header,
                            const void *payload, uint32_t len);

enum class ReadResult { Message, Nothing, Dropped, Failed };

// Takes one datagram from the socket without waiting and checks it.
ReadResult read_datagram(Session &s, Record *out);

} // namespace vesk_local
