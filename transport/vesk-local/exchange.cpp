// Exchanges of the local transport's sessions: sending with tokens, the
// window of requests whose answers are still awaited, and receiving with a
// time limit while answers awaited by token are picked out and other
// messages are kept, in order, for later receives.
#include <algorithm>
#include <cerrno>
#include <iterator>
#include <optional>

#include "session.h"
#include "sockets.h"
#include "vesk_local.h"

namespace vesk_local {

namespace {

// A receive reads at most this many datagrams between looks at its deadline,
// so a flood of other messages cannot hold it past its time limit.
constexpr int kReadsPerPass = 1024;
// What a session keeps for later receives: at most this many messages and
// payload bytes; beyond, arrivals are dropped and counted.
constexpr size_t kMaxKept = 1024;
constexpr size_t kMaxKeptBytes = 16u << 20;
// Requests of a session whose answers are still taken; the oldest is
// forgotten beyond this many.
constexpr size_t kMaxAwaited = 4096;
// Longest a receive awaiting an answer goes without looking whether the
// destination it awaits is still served: a dead peer is noticed this soon.
constexpr int64_t kPeerCheckMs = 1000;

uint32_t fresh_token()
{
    State &st = state();
    if (++st.next_token == 0) {
        ++st.next_token;
    }
    return st.next_token;
}

// Why a datagram could not go out: nobody at the destination (or the
// answered session gone), a receiver whose queue stayed full, or another
// error.
void note_send_failure(const Session &s, int error, bool answer, vesk_addr dest)
{
    if (error == ECONNREFUSED || error == ENOENT) {
        note_failure(answer ? VESK_LOCAL_CAUSE_PEER_GONE : VESK_LOCAL_CAUSE_NO_PEER);
        note_destination(dest, s.dir);
    } else if (error == EAGAIN || error == EWOULDBLOCK) {
        note_failure(VESK_LOCAL_CAUSE_PEER_BUSY);
        note_destination(dest, s.dir);
        note_time_limit(static_cast<uint64_t>(s.send_wait_ms), 0);
    } else {
        note_failure(VESK_LOCAL_CAUSE_SYSTEM, error);
    }
}

// Whether a live session serves the destination named `dest`.
bool is_served(const Session &s, const PeerName &dest)
{
    return is_listening(s.via + socket_name(dest));
}

// Why a receive gave up: the destination its awaited answer was to come
// from (`from`) is no longer served (`gone`: known already), only malformed
// datagrams arrived, or nothing did.
void note_given_up(const Session &s, const std::optional<PeerName> &from, bool gone,
                   uint64_t limit_ms, uint64_t dropped)
{
    if (from && (gone || !is_served(s, *from))) {
        note_failure(VESK_LOCAL_CAUSE_PEER_GONE);
        note_destination(vesk_addr{from->node, from->ap}, s.dir);
    } else {
        note_failure(dropped != 0 ? VESK_LOCAL_CAUSE_MALFORMED : VESK_LOCAL_CAUSE_TIMEOUT);
    }
    note_time_limit(limit_ms, dropped);
}

bool matches(const Record &rec, uint32_t token)
{
    return token == 0 || (rec.answer && rec.token == token);
}

// Where `token` is among the awaited ones (the deque not empty), or their
// end. They are in the order they were issued by one counter that only
// grows (modulo 2^32), so their distance from the oldest one grows along
// the deque: a binary search.
std::deque<Awaited>::iterator find_older_awaited(std::deque<Awaited> &order, uint32_t token)
{
    const uint32_t oldest = order.front().token;
    const auto it =
        std::lower_bound(order.begin(), order.end(), token, [oldest](const Awaited &a, uint32_t b) {
            return a.token - oldest < b - oldest;
        });
    return it != order.end() && it->token == token ? it : order.end();
}

// Where `token` is among the awaited ones, or their end: first a look at
// the newest, which is mostly the one asked for, inline; then the search.
inline std::deque<Awaited>::iterator find_awaited(Session &s, uint32_t token)
{
    std::deque<Awaited> &order = s.awaited_order;
    if (order.empty()) {
        return order.end();
    }
    if (order.back().token == token) {
        return std::prev(order.end());
    }
    return find_older_awaited(order, token);
}

// Whether an arriving answer is one the session awaits: its token is that
// of a request still awaited, and it comes from where that request went.
// An answer bearing the token from anywhere else (another destination, a
// dead session's name taken again) is not taken for it.
bool is_awaited_answer(Session &s, const Record &rec)
{
    const auto it = find_awaited(s, rec.token);
    return it != s.awaited_order.end() && (!it->from || it->from == rec.return_address);
}

// The token is fresh, newer than every token the session awaits: it goes last.
void await_answer(Session &s, Awaited &&awaited)
{
    s.awaited_order.push_back(std::move(awaited));
    while (s.awaited_order.size() > kMaxAwaited) {
        s.awaited_order.pop_front();
    }
}

// The answer to `token` has been taken, or its receive gave up: later
// answers bearing it have no one waiting.
void end_wait(Session &s, uint32_t token)
{
    std::deque<Awaited> &order = s.awaited_order;
    const auto it = find_awaited(s, token);
    if (it == order.end()) {
        return;
    }
    if (std::next(it) == order.end()) {
        order.pop_back(); // the newest request's answer, the usual case: nothing to shift
    } else {
        order.erase(it);
    }
}

} // namespace

int32_t send_message(int32_t handle, const vesk_addr *dest, uint32_t opcode, const void *payload,
                     uint32_t len, vesk_msg *sent, const vesk_msg *answers)
{
    Session *s = find_session(handle);
    if (s == nullptr || (payload == nullptr && len != 0)) {
        note_failure(VESK_LOCAL_CAUSE_BAD_ARGUMENT);
        return -1;
    }
    if (!usable(*s)) {
        return -1;
    }
    if (len > kMaxPayload) {
        note_too_large(len, kMaxPayload);
        return -1;
    }
    const int64_t start = now_ms();
    const int64_t deadline = start + s->send_wait_ms;
    s->unreached.clear();
    Header h;
    h.opcode = opcode;
    h.sender = s->id;
    h.payload_len = len;
    h.flags = payload != nullptr ? kFlagPayload : 0;
    if (dest != nullptr) {
        h.dest_node = dest->node;
        h.dest_ap = dest->ap;
    }
    std::optional<PeerName> to;
    if (answers != nullptr) {
        const Record *asked = find_record(answers);
        // An answer is never answered: two sessions could otherwise keep
        // answering each other for ever.
        if (asked == nullptr || !asked->received || asked->answer || !asked->return_address) {
            note_failure(VESK_LOCAL_CAUSE_BAD_ARGUMENT);
            return -1;
        }
        to = asked->return_address;
        h.token = asked->token;
        h.flags |= kFlagAnswer;
    } else {
        if (dest == nullptr) {
            note_failure(VESK_LOCAL_CAUSE_BAD_ARGUMENT);
            return -1;
        }
        if (dest->node != VESK_LOCAL_NODE_SUBSCRIBERS) {
            to = PeerName::served(dest->node, dest->ap);
        }
        h.token = sent != nullptr ? fresh_token() : 0;
    }
    uint8_t header[kHeaderSize];
    encode_header(h, header);
    int32_t result;
    if (to) {
        result = send_datagram(*s, *to, header, payload, len, deadline, start) ? 0 : -1;
        if (result == -1) {
            note_send_failure(*s, errno, answers != nullptr, vesk_addr{h.dest_node, h.dest_ap});
            s->unreached.push_back(Unreached{*to, false});
        }
    } else {
        result = send_to_subscribers(*s, opcode, header, payload, len, deadline);
    }
    if (result != -1 && answers == nullptr && sent != nullptr) {
        await_answer(*s, Awaited{h.token, to}); // none for subscribers: any of them may answer
    }
    if (result != -1 && sent != nullptr) {
        Record rec;
        rec.opcode = opcode;
        rec.token = h.token;
        rec.sender = s->id;
        rec.dest = vesk_addr{h.dest_node, h.dest_ap};
        rec.answer = (h.flags & kFlagAnswer) != 0;
        fill_record(sent, std::move(rec));
    }
    return result;
}

int32_t receive(int32_t handle, vesk_msg *msg, const uint32_t options[VESK_RECV_OPTION_WORDS])
{
    Session *s = find_session(handle);
    if (s == nullptr || msg == nullptr || options == nullptr) {
        note_failure(VESK_LOCAL_CAUSE_BAD_ARGUMENT);
        return -1;
    }
    if (!usable(*s)) {
        return -1;
    }
    State &st = state();
    const uint32_t token = options[3];
    const uint64_t limit_ms = options[2] * s->unit_ms;
    const uint64_t dropped_before = st.dropped;

    for (auto it = s->kept.begin(); it != s->kept.end();) {
        if (it->answer && !is_awaited_answer(*s, *it)) {
            // A further answer to a request whose answer was taken (or
            // whose receive gave up) while it was kept: no one waits for it.
            s->kept_bytes -= it->size;
            it = s->kept.erase(it);
            ++st.dropped;
            continue;
        }
        if (matches(*it, token)) {
            Record rec = std::move(*it);
            s->kept.erase(it);
            s->kept_bytes -= rec.size;
            if (token != 0) {
                end_wait(*s, token);
            }
            note_received(rec.size);
            fill_record(msg, std::move(rec));
            return 0;
        }
        ++it;
    }
    // The served destination the awaited answer is to come from, if any: a
    // wait for it looks every kPeerCheckMs whether it is still served.
    std::optional<PeerName> from;
    if (token != 0) {
        if (const auto it = find_awaited(*s, token); it != s->awaited_order.end()) {
            from = it->from;
        }
    }
    // A receive that may not wait never needs the clock. One that may
    // counts its limit from one deadline, whatever arrives meanwhile.
    const int64_t start = limit_ms == 0 ? 0 : now_ms();
    const int64_t deadline = start + static_cast<int64_t>(limit_ms);
    int64_t next_check = start + kPeerCheckMs;
    bool gone = false;
    // Each pass waits until a datagram is there (for the time left, or until
    // the next look at the destination), then takes what is there.
    for (bool first = true;; first = false) {
        if (limit_ms != 0) {
            const int64_t now = first ? start : now_ms();
            if (deadline - now <= 0) {
                break;
            }
            if (from && now - next_check >= 0) {
                if (!is_served(*s, *from)) {
                    gone = true;
                    break;
                }
                next_check = now + kPeerCheckMs;
            }
            const int64_t until = from ? std::min(deadline, next_check) : deadline;
            if (!wait_readable(*s, until - now)) {
                note_failure(VESK_LOCAL_CAUSE_SYSTEM, errno);
                return -1;
            }
        }
        for (int reads = 0; reads < kReadsPerPass; ++reads) {
            Record rec;
            const ReadResult r = read_datagram(*s, &rec);
            if (r == ReadResult::Nothing) {
                break;
            }
            if (r == ReadResult::Failed) {
                note_failure(VESK_LOCAL_CAUSE_SYSTEM, errno);
                return -1;
            }
            if (r != ReadResult::Message) {
                continue;
            }
            if (rec.answer && !is_awaited_answer(*s, rec)) {
                ++st.dropped; // late, never asked for, or from elsewhere: no one waits for it
                continue;
            }
            if (matches(rec, token)) {
                if (token != 0) {
                    end_wait(*s, token);
                }
                note_received(rec.size);
                fill_record(msg, std::move(rec));
                return 0;
            }
            if (s->kept.size() >= kMaxKept || s->kept_bytes + rec.size > kMaxKeptBytes) {
                ++st.dropped;
                continue;
            }
            s->kept_bytes += rec.size;
            s->kept.push_back(std::move(rec));
        }
        if (limit_ms == 0) {
            break;
        }
    }
    if (token != 0) {
        end_wait(*s, token);
    }
    note_given_up(*s, from, gone, limit_ms, st.dropped - dropped_before);
    return -1;
}

} // namespace vesk_local
