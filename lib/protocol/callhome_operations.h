// The table of the operations: for every opcode the library sends or
// receives, its name, the destination its request goes to, the layout of
// its request payload and that of the service's reply. The decoder, the
// simulator, the `callhome` command, the fuzz targets and the benchmarks
// read these facts from here; the library's own encoders do not (their
// widths come from callhome_protocol.h).
//
// Plain constexpr data: nothing here allocates or is kept in a binary that
// does not read it.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "callhome.h"
#include "callhome_protocol.h"

namespace callhome::protocol {

// Where a request with the opcode is sent. A request gets its reply only
// at this destination, and only when the operation has a reply layout.
enum class Destination : uint8_t {
    NoReply,     // kDestNoReply
    Client,      // kDestClient
    Service,     // kDestService
    Subscribers, // sent by the service to the sessions subscribed to it
};

// The request payloads, each read by one reader of the decoder (whose
// table of readers is checked against these when it compiles).
enum class RequestLayout : uint8_t {
    Alert,          // name field, FRU lists, detail list
    ClearConfig,    // one 32-bit word
    AlertGroupType, // type number, name field
    ServInfo,       // name field, name/value list
    ServInfoDelete, // name field alone
    ServiceEnable,  // empty
    ClientMessage,  // four lengths, three texts and the body
    Privacy,        // two unread bytes, a 16-bit value
};

// The reply payloads, each read by one reader of the decoder and written by
// the simulator's reply writer (both checked against these when they
// compile).
enum class ReplyLayout : uint8_t {
    None,   // no reply
    Status, // status, NUL-terminated text
    Result, // the result word; the library reads no further
    Client, // status, answer length N, N bytes of answer data
    Enable, // status; the library reads no further
};

struct Operation {
    uint32_t opcode;
    // The short name ("ALERT"): the opcode's macro without CALLHOME_OPC_.
    const char *name;
    Destination destination;
    RequestLayout request;
    ReplyLayout reply;
};

// A row for an opcode of callhome.h: its name is the macro's, so the two
// cannot differ.
#define CALLHOME_OPERATION_OF(NAME) CALLHOME_OPC_##NAME, #NAME

// In ascending order of opcode (checked below).
inline constexpr Operation kOperations[] = {
    {kOpcRequestReply, "ALERT_REQUEST_REPLY", Destination::Service, RequestLayout::Alert,
     ReplyLayout::None},
    {CALLHOME_OPERATION_OF(ALERT), Destination::Service, RequestLayout::Alert, ReplyLayout::Status},
    {CALLHOME_OPERATION_OF(CLEAR_CONFIG), Destination::NoReply, RequestLayout::ClearConfig,
     ReplyLayout::None},
    {CALLHOME_OPERATION_OF(AG_TYPE_ADD), Destination::Service, RequestLayout::AlertGroupType,
     ReplyLayout::Result},
    {CALLHOME_OPERATION_OF(AG_TYPE_DELETE), Destination::Service, RequestLayout::AlertGroupType,
     ReplyLayout::Result},
    {CALLHOME_OPERATION_OF(SERV_INFO_UPDATE), Destination::Service, RequestLayout::ServInfo,
     ReplyLayout::Status},
    {CALLHOME_OPERATION_OF(SERV_INFO_DELETE), Destination::Service, RequestLayout::ServInfoDelete,
     ReplyLayout::Status},
    {CALLHOME_OPERATION_OF(SYSLOG_ALERT), Destination::Service, RequestLayout::Alert,
     ReplyLayout::None},
    {CALLHOME_OPERATION_OF(SERVICE_TURN_ON), Destination::Client, RequestLayout::ServiceEnable,
     ReplyLayout::Enable},
    {CALLHOME_OPERATION_OF(CLIENT_MSG), Destination::Client, RequestLayout::ClientMessage,
     ReplyLayout::Client},
    {CALLHOME_OPERATION_OF(PRIVACY_NOTIFY), Destination::Subscribers, RequestLayout::Privacy,
     ReplyLayout::None},
};

#undef CALLHOME_OPERATION_OF

inline constexpr size_t kOperationCount = sizeof kOperations / sizeof kOperations[0];

// The row of `opcode`, or nullptr for an opcode the library does not use.
constexpr const Operation *find_operation(uint32_t opcode)
{
    for (const Operation &op : kOperations) {
        if (op.opcode == opcode) {
            return &op;
        }
    }
    return nullptr;
}

// The reply layout a request with `opcode` gets at `at`: None for an
// unknown opcode and at any destination but the operation's own.
constexpr ReplyLayout reply_at(Destination at, uint32_t opcode)
{
    const Operation *op = find_operation(opcode);
    return op != nullptr && op->destination == at ? op->reply : ReplyLayout::None;
}

namespace operations_check {

constexpr bool ascending_opcodes()
{
    for (size_t i = 1; i < kOperationCount; ++i) {
        if (kOperations[i - 1].opcode >= kOperations[i].opcode) {
            return false;
        }
    }
    return true;
}

constexpr bool same_text(const char *a, const char *b)
{
    while (*a != '\0' && *a == *b) {
        ++a;
        ++b;
    }
    return *a == *b;
}

constexpr bool distinct_names()
{
    for (size_t i = 0; i < kOperationCount; ++i) {
        for (size_t j = i + 1; j < kOperationCount; ++j) {
            if (same_text(kOperations[i].name, kOperations[j].name)) {
                return false;
            }
        }
    }
    return true;
}

// An operation with a reply has a destination that answers.
constexpr bool replies_where_answered()
{
    for (const Operation &op : kOperations) {
        if (op.reply != ReplyLayout::None && op.destination != Destination::Service &&
            op.destination != Destination::Client) {
            return false;
        }
    }
    return true;
}

} // namespace operations_check

// True when `handlers` (a tool's table of readers or writers, one entry per
// layout with its enumerator in `layout`) holds each entry at its layout's
// index, and every operation's layout (`Operation::*which`: request or
// reply) has an entry. A tool checks its table with it when it compiles.
template <typename Entry, size_t N, typename Layout>
constexpr bool covers_every_layout(const Entry (&handlers)[N], Layout Operation::*which)
{
    for (size_t i = 0; i < N; ++i) {
        if (static_cast<size_t>(handlers[i].layout) != i) {
            return false;
        }
    }
    for (const Operation &op : kOperations) {
        if (static_cast<size_t>(op.*which) >= N) {
            return false;
        }
    }
    return true;
}

static_assert(operations_check::ascending_opcodes(),
              "kOperations: opcodes in ascending order, each once");
static_assert(operations_check::distinct_names(), "kOperations: each name once");
static_assert(operations_check::replies_where_answered(),
              "kOperations: a reply comes only from the service or the client destination");

} // namespace callhome::protocol
