// The library's side of the message transport: destination addresses,
// receive options, the reading of a received message, and the one owning
// guard that releases what the transport and GLib hand out on every path.
// Only core/ calls the transport; the rest of the library goes through here
// and through session.h.
#pragma once

#include <stdint.h>

#include <type_traits>
#include <utility>

#include <glib.h>

#include "vesk.h"
#include "wire.h"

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

// The payload of a message the caller or an exchange received, readable
// until the message is released.
inline ByteReader message_payload(const vesk_msg *msg)
{
    return ByteReader(static_cast<const uint8_t *>(vesk_payload_get(msg)), vesk_payload_size(msg));
}

inline uint32_t message_opcode(const vesk_msg *msg) { return vesk_opc_get(msg); }

// Owns one resource and releases it exactly once with Release: at the end of
// the scope, or earlier through release(). T is a pointer freed by a free
// function (g_free, callhome_info_free) or a record held in place and
// released through the transport. The guard is never copied or moved, so a
// transport record keeps its address for as long as the transport knows it.
template <typename T, auto Release>
class Owned {
public:
    using Result = decltype(Release(std::declval<T &>()));
    static_assert(std::is_void_v<Result> || std::is_same_v<Result, int32_t>,
                  "a release returns nothing or a transport result");

    Owned() = default;
    explicit Owned(T value) : value_(value), held_(true) {}
    // Fills the resource in place: acquire(&value) returns whether the guard
    // now holds one.
    template <typename Acquire>
    Owned(T initial, Acquire &&acquire) : value_(initial), held_(acquire(&value_))
    {}
    Owned(const Owned &) = delete;
    Owned &operator=(const Owned &) = delete;
    Owned(Owned &&) = delete;
    Owned &operator=(Owned &&) = delete;
    ~Owned() { (void)release(); }

    T &get() { return value_; }
    const T &get() const { return value_; }
    bool held() const { return held_; }

    // For a function that hands out a new resource through a T*: whatever
    // the guard held is released, and what is written there becomes its.
    T *out()
    {
        (void)release();
        held_ = true;
        return &value_;
    }

    // Releases the resource now. What Release returned; -1 (the transport's
    // failure) when nothing was held and Release returns a result.
    Result release()
    {
        if (!held_) {
            if constexpr (std::is_void_v<Result>) {
                return;
            } else {
                return -1;
            }
        }
        held_ = false;
        return Release(value_);
    }

private:
    T value_{};
    bool held_ = false;
};

// A GLib buffer made inside an operation.
template <typename T>
using GOwned = Owned<T *, g_free>;

} // namespace callhome
