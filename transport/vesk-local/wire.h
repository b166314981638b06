// The local transport's datagram header and socket names.
//
// Datagram: a 36-byte header, then the payload. Every integer is big-endian,
// written and read byte by byte, so processes of either byte order agree.
//
//   offset size  field
//        0    4  magic 0x56534B4C ("VSKL")
//        4    1  version, 1
//        5    1  header length, 36
//        6    2  flags: bit 0 payload present, bit 1 answer; others zero
//        8    4  opcode
//       12    4  token (0: none)
//       16    8  sender's session id
//       24    4  destination node, as the sender gave it
//       28    4  destination access point, as the sender gave it
//       32    4  payload length; the datagram is exactly 36 + this long
//
// The receiver takes the return address from the socket address the kernel
// reports for the sender, never from the header.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "vesk_local.h"

namespace vesk_local {

inline constexpr uint32_t kMagic = 0x56534B4Cu;
inline constexpr uint8_t kVersion = 1;
inline constexpr size_t kHeaderSize = 36;
inline constexpr uint32_t kMaxPayload = VESK_LOCAL_MAX_PAYLOAD;
inline constexpr size_t kMaxDatagram = kHeaderSize + kMaxPayload;

inline constexpr uint16_t kFlagPayload = 0x1;
inline constexpr uint16_t kFlagAnswer = 0x2;
inline constexpr uint16_t kKnownFlags = kFlagPayload | kFlagAnswer;

struct Header {
    uint16_t flags = 0;
    uint32_t opcode = 0;
    uint32_t token = 0;
    uint64_t sender = 0;
    uint32_t dest_node = 0;
    uint32_t dest_ap = 0;
    uint32_t payload_len = 0;
};

void encode_header(const Header &h, uint8_t out[kHeaderSize]);

// Checks a received datagram of `datagram_len` bytes whose first kHeaderSize
// bytes are at `bytes` (the caller has checked that many exist): magic,
// version, header length, flags, and that the declared payload length is
// within the limit and matches the datagram exactly.
std::optional<Header> decode_header(const uint8_t *bytes, size_t datagram_len);

// A session's socket name: a client session by its session id, a served
// destination by node and access point.
struct PeerName {
    enum class Kind { Client, Served } kind = Kind::Client;
    uint64_t session_id = 0;
    uint32_t node = 0;
    uint32_t ap = 0;

    static PeerName client(uint64_t id) { return PeerName{Kind::Client, id, 0, 0}; }
    static PeerName served(uint32_t node, uint32_t ap)
    {
        return PeerName{Kind::Served, 0, node, ap};
    }
    friend bool operator==(const PeerName &, const PeerName &) = default;
};

// "c" + 16 hex digits, or "s" + 8 hex digits + "." + 8 hex digits.
std::string socket_name(const PeerName &p);
inline constexpr size_t kLongestSocketName = 18;

// Strict inverse of socket_name: exact length, lowercase hex digits only.
std::optional<PeerName> parse_socket_name(std::string_view name);

// Subscription marker of a session for an opcode: "u" + 8 hex digits + "-"
// + the session's socket name.
std::string marker_name(uint32_t opcode, const PeerName &p);

// Strict inverse of marker_name: the opcode, the session's socket name (a
// view into `name`) and the session it names; nullopt for any other name.
struct Marker {
    uint32_t opcode;
    std::string_view target;
    PeerName peer;
};
std::optional<Marker> parse_marker_name(std::string_view name);

} // namespace vesk_local
