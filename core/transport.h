// The library's side of the message transport: destination addresses,
// receive options, and guards that release what the transport and GLib hand
// out on every path.
#pragma once

#include <stdint.h>

#include <glib.h>

#include "vesk.h"

namespace callhome {

inline constexpr vesk_addr CALLHOME_DEST_NOREPLY = {0xFE000001u, 0x42u};
inline constexpr vesk_addr CALLHOME_DEST_CLIENT = {0xFE000000u, 0x58Du};
inline constexpr vesk_addr CALLHOME_DEST_SERVICE = {0xFE000000u, 0u};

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

// A reply record owned by an operation. Once armed (the exchange returned 0),
// the reply is released exactly once through the caller's handle, when
// release() is called or at the end of the scope, whichever comes first.
class ReceivedReply {
public:
    explicit ReceivedReply(int32_t caller_handle) : handle_(caller_handle) {}
    ReceivedReply(const ReceivedReply &) = delete;
    ReceivedReply &operator=(const ReceivedReply &) = delete;
    ~ReceivedReply() { release(); }

    vesk_msg *record() { return &msg_; }
    void arm() { held_ = true; }

    const uint8_t *payload() const
    {
        return static_cast<const uint8_t *>(vesk_payload_get(&msg_));
    }
    uint32_t payload_size() const { return vesk_payload_size(&msg_); }

    // Releases the reply now; -1 when nothing is held or the release failed.
    int32_t release()
    {
        if (!held_) {
            return -1;
        }
        held_ = false;
        return vesk_drop(handle_, &msg_);
    }

private:
    vesk_msg msg_{};
    int32_t handle_;
    bool held_ = false;
};

// A GLib buffer freed at the end of the scope.
template <typename T>
class GOwned {
public:
    GOwned() = default;
    explicit GOwned(T *p) : p_(p) {}
    GOwned(const GOwned &) = delete;
    GOwned &operator=(const GOwned &) = delete;
    ~GOwned() { g_free(p_); }

    T *get() const { return p_; }
    T **out() { return &p_; }

private:
    T *p_ = nullptr;
};

} // namespace callhome
