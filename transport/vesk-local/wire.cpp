/*
 * Converts datagram headers, socket file names and subscription marker names to and from their
 * external forms. Headers are written as big-endian fields at fixed offsets, and names as
 * fixed-width lowercase hex, with a marker name wrapping a whole socket name. The decoding side
 * accepts only the exact form the encoding side produces and returns nullopt for the rest, so the
 * two halves of a pair must change together.
 */
#include "wire.h"

namespace vesk_local {

namespace {

// Byte by byte, most significant first, in single expressions that the
// compiler turns into one load or store and a byte swap.
void put16(uint8_t *p, uint16_t v)
{
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}

void put32(uint8_t *p, uint32_t v)
{
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}

void put64(uint8_t *p, uint64_t v)
{
    put32(p, static_cast<uint32_t>(v >> 32));
    put32(p + 4, static_cast<uint32_t>(v));
}

uint16_t get16(const uint8_t *p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

uint32_t get32(const uint8_t *p)
{
    // Each byte is widened before the shift: a uint8_t would promote to signed int, where 0x80 <<
    // 24 does not fit.
    return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
           (static_cast<uint32_t>(p[2]) << 8) | static_cast<uint32_t>(p[3]);
}

uint64_t get64(const uint8_t *p) { return (static_cast<uint64_t>(get32(p)) << 32) | get32(p + 4); }

constexpr char kHex[] = "0123456789abcdef";

// Writes exactly `digits` characters, highest first, padding with zeros and dropping higher bits:
// 0x2a with 4 digits gives "002a". More than 16 digits would shift by 64 or more.
void append_hex(std::string &out, uint64_t v, int digits)
{
    for (int i = digits - 1; i >= 0; --i) {
        out += kHex[(v >> (4 * i)) & 0xF];
    }
}

// Uppercase is refused, so a value has one spelling per width. An empty string yields 0 and digits
// beyond 16 would push out the top ones; callers therefore fix the length, at 8 or 16.
std::optional<uint64_t> parse_hex(std::string_view s)
{
    uint64_t v = 0;
    for (char c : s) {
        int d;
        if (c >= '0' && c <= '9') {
            d = c - '0';
        } else if (c >= 'a' && c <= 'f') {
            d = c - 'a' + 10;
        } else {
            return std::nullopt;
        }
        v = (v << 4) | static_cast<uint64_t>(d);
    }
    return v;
}

} // namespace

void encode_header(const Header &h, uint8_t out[kHeaderSize])
{
    put32(out + 0, kMagic);
    out[4] = kVersion;
    out[5] = static_cast<uint8_t>(kHeaderSize);
    put16(out + 6, h.flags);
    put32(out + 8, h.opcode);
    put32(out + 12, h.token);
    put64(out + 16, h.sender);
    put32(out + 24, h.dest_node);
    put32(out + 28, h.dest_ap);
    put32(out + 32, h.payload_len);
}

std::optional<Header> decode_header(const uint8_t *bytes, size_t datagram_len)
{
    // The length is tested first, since the other tests read the bytes. Only the header may be
    // read here: read_datagram keeps the payload in a separate buffer.
    if (datagram_len < kHeaderSize || get32(bytes) != kMagic || bytes[4] != kVersion ||
        bytes[5] != kHeaderSize) {
        return std::nullopt;
    }
    Header h;
    h.flags = get16(bytes + 6);
    h.opcode = get32(bytes + 8);
    h.token = get32(bytes + 12);
    h.sender = get64(bytes + 16);
    h.dest_node = get32(bytes + 24);
    h.dest_ap = get32(bytes + 28);
    h.payload_len = get32(bytes + 32);
    // The declared length must match what arrived: 10 bytes after the header need a payload_len of
    // 10. The subtraction cannot wrap after the length test above.
    if ((h.flags & ~kKnownFlags) != 0 || h.payload_len > kMaxPayload ||
        datagram_len - kHeaderSize != h.payload_len) {
        return std::nullopt;
    }
    // The reverse is allowed: the flag with length 0 is a payload that is present but empty.
    if ((h.flags & kFlagPayload) == 0 && h.payload_len != 0) {
        return std::nullopt;
    }
    return h;
}

// Client id 0x1f gives "c000000000000001f"; node 1 with ap 0x2a gives "s00000001.0000002a".
std::string socket_name(const PeerName &p)
{
    std::string out;
    if (p.kind == PeerName::Kind::Client) {
        out += 'c';
        append_hex(out, p.session_id, 16);
    } else {
        out += 's';
        append_hex(out, p.node, 8);
        out += '.';
        append_hex(out, p.ap, 8);
    }
    return out;
}

std::optional<PeerName> parse_socket_name(std::string_view name)
{
    if (name.size() == 17 && name[0] == 'c') {
        if (auto id = parse_hex(name.substr(1))) {
            return PeerName::client(*id);
        }
        return std::nullopt;
    }
    if (name.size() == 18 && name[0] == 's' && name[9] == '.') {
        auto node = parse_hex(name.substr(1, 8));
        auto ap = parse_hex(name.substr(10, 8));
        if (node && ap) {
            return PeerName::served(static_cast<uint32_t>(*node), static_cast<uint32_t>(*ap));
        }
    }
    return std::nullopt;
}

std::string marker_name(uint32_t opcode, const PeerName &p)
{
    std::string out = "u";
    append_hex(out, opcode, 8);
    out += '-';
    return out + socket_name(p);
}

std::optional<Marker> parse_marker_name(std::string_view name)
{
    // The size test makes indexes 0 to 9 valid. The returned target is a view into `name`, so it
    // must be copied to outlive it, as found_marker does.
    constexpr size_t kPrefix = 10; // "u", 8 hex digits, "-"
    if (name.size() <= kPrefix || name[0] != 'u' || name[kPrefix - 1] != '-') {
        return std::nullopt;
    }
    const std::optional<uint64_t> opcode = parse_hex(name.substr(1, 8));
    const std::string_view target = name.substr(kPrefix);
    std::optional<PeerName> peer = parse_socket_name(target);
    if (!opcode || !peer) {
        return std::nullopt;
    }
    return Marker{static_cast<uint32_t>(*opcode), target, *peer};
}

} // namespace vesk_local
