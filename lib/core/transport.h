// The library's side of the message transport: receive options, the reading of a received message,
// and the guard of a GLib block. Only core/ calls the transport; the rest of the library goes
// through here and through session.h.
#pragma once

#include <stdint.h>

#include <glib.h>

#include "protocol/callhome_protocol.h"
#include "vesk.h"
#include "wire.h"

namespace callhome {

// Receive options of both request/reply exchanges: word 0 = 1, word 2 = the
// time limit, word 3 = the token of the request whose reply is awaited.
struct RecvOptions {
    uint32_t words[VESK_RECV_OPTION_WORDS];

    static constexpr RecvOptions for_request(uint32_t timeout)
    {
        RecvOptions o{};
        o.words[0] = 1;
        o.words[2] = timeout;
        return o;
    }
    constexpr void set_token(uint32_t token) { words[3] = token; }
};
static_assert(sizeof(RecvOptions) == VESK_RECV_OPTION_WORDS * sizeof(uint32_t));

// The payload of a message the caller or an exchange received, readable
// until the message is released.
inline ByteReader message_payload(const vesk_msg *msg)
{
    return ByteReader(static_cast<const uint8_t *>(vesk_payload_get(msg)), vesk_payload_size(msg));
}

inline uint32_t message_opcode(const vesk_msg *msg) { return vesk_opc_get(msg); }

// Owns a GLib block made inside an operation (or nothing: NULL) and frees it
// at the end of the scope, on every path. Never copied, so it is freed
// exactly once.
template <typename T>
class GOwned {
public:
    explicit GOwned(T *block) : block_(block) {}
    GOwned(const GOwned &) = delete;
    GOwned &operator=(const GOwned &) = delete;
    GOwned(GOwned &&) = delete;
    GOwned &operator=(GOwned &&) = delete;
    ~GOwned()
    {
        if (block_ != nullptr) {
            g_free(block_);
        }
    }

    T *get() const { return block_; }

private:
    T *block_;
};

} // namespace callhome
