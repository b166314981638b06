// What the library and the call-home service say to each other, in one
// place: the three destinations, the session name, and the widths and fixed
// parts of every payload. The library, the tools, the benchmarks and the
// tests take these facts from here; the opcodes, the time limit and the
// result words are public and stay in callhome.h.
//
// Header only (constexpr, C++): the CMake target callhome_protocol puts this
// folder, and nothing else of lib/, on a user's include path.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "callhome.h"
#include "vesk.h"

namespace callhome::protocol {

// ---- Destinations (node, access point) -------------------------------------

// Messages that expect no answer. Its node differs from the other two.
inline constexpr vesk_addr kDestNoReply = {0xFE000001u, 0x42u};
// The client-relay endpoint: relayed client messages and the service enable.
inline constexpr vesk_addr kDestClient = {0xFE000000u, 0x58Du};
// The service: requests with a reply, and every direct send.
inline constexpr vesk_addr kDestService = {0xFE000000u, 0u};

constexpr bool same_dest(const vesk_addr &a, const vesk_addr &b)
{
    return a.node == b.node && a.ap == b.ap;
}

// The name the library binds its own session with.
inline constexpr const char kSessionName[] = "callhome lib session";

// The opcode of an alert record sent as the answer to a received request.
inline constexpr uint32_t kOpcRequestReply = 0;

// ---- Shared parts -----------------------------------------------------------

// Every integer is 32-bit big-endian. A name/value list is its pair count
// followed by each pair's name and value with their terminators.
inline constexpr size_t kWordSize = 4;
inline constexpr size_t kListCountSize = kWordSize;

// The status reply to an alert or service-information request: the status
// in bytes 0-3, then a NUL-terminated text.
inline constexpr size_t kStatusSize = kWordSize;
inline constexpr size_t kStatusTextOffset = kStatusSize;

// ---- Alert payload ----------------------------------------------------------

// A 64-byte name field (at most 63 characters and the terminator), the FRU
// list count, each FRU list, then the details list (always present).
inline constexpr size_t kAlertNameField = 64;
inline constexpr size_t kAlertNameMax = kAlertNameField - 1;
inline constexpr size_t kAlertFruCountOffset = kAlertNameField;
inline constexpr size_t kAlertHeaderSize = kAlertNameField + kWordSize;
inline constexpr size_t kAlertMinPayload = kAlertHeaderSize + kListCountSize;
static_assert(kAlertHeaderSize == 68 && kAlertMinPayload == 72);

// The names the short forms give their alert and its details.
inline constexpr const char kDetailProcessName[] = "process_name";
inline constexpr const char kDetailMesgDesc[] = "mesg_desc";
inline constexpr const char kSyslogAlertName[] = "SYSLOG_ALERT";
inline constexpr const char kDetailSyslogLevel[] = "syslog_level";
inline constexpr const char kDetailSyslogFacility[] = "syslog_facility";

// ---- Configuration clear ----------------------------------------------------

inline constexpr size_t kClearConfigPayloadSize = kWordSize; // a 32-bit zero

// ---- Service information ----------------------------------------------------

// A 255-byte name field (at most 254 characters), then at byte 255,
// unaligned, a name/value list. The deletion payload is the field alone.
inline constexpr size_t kServNameField = 255;
inline constexpr size_t kServNameMax = kServNameField - 1;
inline constexpr size_t kServDeletePayloadSize = kServNameField;
inline constexpr size_t kServInfoMinPayload = kServNameField + kListCountSize;
static_assert(kServInfoMinPayload == 259);

// ---- Alert-group type -------------------------------------------------------

// The type number, then a 256-byte name field (at most 255 characters).
inline constexpr size_t kAgTypeSize = kWordSize;
inline constexpr size_t kAgNameField = 256;
inline constexpr size_t kAgNameMax = kAgNameField - 1;
inline constexpr size_t kAgTypePayloadSize = kAgTypeSize + kAgNameField;
static_assert(kAgTypePayloadSize == 260);
// The reply: the result word in bytes 0-3.
inline constexpr size_t kAgReplyMin = kWordSize;

// ---- Client message and service enable --------------------------------------

// Request: four length words (text1, text2, the third field, body + 1),
// then the four fields, each counting the zero byte that ends it.
inline constexpr size_t kClientMsgHeaderSize = 4 * kWordSize;
// The third field, always the same text; its length word is its size.
inline constexpr const char kClientMsgThirdField[] = "obsolete";
inline constexpr size_t kClientMsgThirdFieldSize = sizeof kClientMsgThirdField;
// The header, the third field and the zero byte after the body.
inline constexpr size_t kClientMsgFixedSize = kClientMsgHeaderSize + kClientMsgThirdFieldSize + 1;
static_assert(kClientMsgHeaderSize == 16 && kClientMsgThirdFieldSize == 9 &&
              kClientMsgFixedSize == 26);

// Reply: the status, the answer length N, then N bytes of answer data. The
// service enable's reply is the status alone.
inline constexpr size_t kRelayReplyHeaderSize = 2 * kWordSize;
inline constexpr size_t kEnableReplyMin = kWordSize;

// ---- Privacy notification ---------------------------------------------------

// Two bytes the library does not read, then the 16-bit value.
inline constexpr size_t kPrivacyValueOffset = 2;
inline constexpr size_t kPrivacyValueSize = 2;

} // namespace callhome::protocol
