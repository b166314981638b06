// Recording, scriptable stand-in for the device's libvesk.so.
#include "vesk_test.h"

#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <vector>

namespace {

constexpr uint64_t kMagic = 0x5645534B54455354ull; // marks records this transport filled

// The books' entry for one filled vesk_msg. It stays in the map after release, which is how a
// second drop is told from a drop of a record never filled.
struct Message {
    bool received = false;
    bool dropped = false;
    uint32_t opcode = 0;
    uint32_t token = 0;
    uint8_t *data = nullptr; // malloc'd, freed on release so stale use is caught
    uint32_t size = 0;
};

// The default value is a failed receive, so an empty queue and a scripted failure take the same
// path in vesk_recv.
struct ScriptedReply {
    bool ok = false;
    uint32_t opcode = 0;
    bool has_payload = false;
    std::vector<uint8_t> bytes;
};

struct State {
    std::deque<int32_t> bind, send, drop, options;
    std::deque<uint32_t> tokens;
    std::deque<ScriptedReply> recv;
    uint32_t next_token = 1;
    uint64_t next_record = 1;
    // A deque, because appending never moves its elements: the references handed out by record()
    // and the pointers from vesk_test_call_at stay good until a reset.
    std::deque<vesk_test_call> calls;
    std::deque<std::vector<uint8_t>> payload_copies;
    std::map<uint64_t, Message> messages;
    size_t bad_drops = 0;

    ~State() { clear_messages(); }
    // Message copies share the raw `data` pointer, so only the map's entry owns it. Released
    // entries hold null here, which free accepts.
    void clear_messages()
    {
        for (auto &entry : messages) {
            std::free(entry.second.data);
        }
        messages.clear();
    }
};

State &state()
{
    static State s;
    return s;
}

template <typename T>
T take(std::deque<T> &queue, T fallback)
{
    if (queue.empty()) {
        return fallback;
    }
    T v = queue.front();
    queue.pop_front();
    return v;
}

// Ids start at 1, so 0 can stand for a null message or one without the mark, and it matches no
// entry in the map.
uint64_t id_of(const vesk_msg *msg)
{
    if (msg == nullptr || msg->opaque[0] != kMagic) {
        return 0;
    }
    return msg->opaque[1];
}

// A released record is treated as absent, so the getters answer null or 0 for it instead of
// reaching freed memory.
Message *find(const vesk_msg *msg)
{
    auto it = state().messages.find(id_of(msg));
    if (it == state().messages.end() || it->second.dropped) {
        return nullptr;
    }
    return &it->second;
}

// Registers `m` under a fresh id and stamps that id into the caller's message, which carries
// nothing else; opcode, token and payload stay in the map. A null payload leaves data null and
// size 0.
uint64_t fill(vesk_msg *msg, Message m, const void *payload, uint32_t len)
{
    State &s = state();
    uint64_t id = s.next_record++;
    if (payload != nullptr) {
        // malloc(0) may return null, which would make an empty payload look like none, so at least
        // one byte is asked for.
        m.data = static_cast<uint8_t *>(std::malloc(len == 0 ? 1 : len));
        if (len != 0) {
            std::memcpy(m.data, payload, len);
        }
        m.size = len;
    }
    s.messages[id] = m;
    std::memset(msg, 0, sizeof *msg);
    msg->opaque[0] = kMagic;
    msg->opaque[1] = id;
    return id;
}

// Appends the call before its outcome is known, and the caller fills in the rest through the
// reference. Zeroing first gives the fields a kind does not use their documented zero.
vesk_test_call &record(vesk_test_call_kind kind)
{
    vesk_test_call c;
    std::memset(&c, 0, sizeof c);
    c.kind = kind;
    state().calls.push_back(c);
    return state().calls.back();
}

} // namespace

extern "C" {

int32_t vesk_bind(int32_t mode, int32_t ap, const vesk_bind_addr *addr, const char *name)
{
    vesk_test_call &c = record(VESK_TEST_BIND);
    c.bind_mode = mode;
    c.bind_ap = ap;
    if (addr != nullptr) {
        static const vesk_bind_addr zero{};
        c.bind_addr_all_zero = std::memcmp(addr, &zero, sizeof zero) == 0;
    }
    if (name != nullptr) {
        // The copy stops at 63 characters and the record was zeroed, so the last byte always ends
        // the string.
        std::strncpy(c.bind_name, name, sizeof c.bind_name - 1);
    }
    c.result = take(state().bind, int32_t{7});
    return c.result;
}

int32_t vesk_send(int32_t handle, const vesk_addr *dest, uint32_t opcode, const void *payload,
                  uint32_t len, vesk_msg *sent, const vesk_msg *answers, uint32_t flags)
{
    State &s = state();
    vesk_test_call &c = record(VESK_TEST_SEND);
    c.handle = handle;
    if (dest != nullptr) {
        c.dest_given = 1;
        c.dest = *dest;
    }
    c.opcode = opcode;
    c.payload_given = payload != nullptr;
    c.len = len;
    if (payload != nullptr) {
        const auto *bytes = static_cast<const uint8_t *>(payload);
        // Copied so that the test can read the bytes after the sender has reused its buffer. For a
        // zero length the copy's pointer may be null; payload_given still tells that one was
        // passed.
        s.payload_copies.emplace_back(bytes, bytes + len);
        c.payload = s.payload_copies.back().data();
    }
    c.answers_given = answers != nullptr;
    c.answers_record = id_of(answers);
    c.flags = flags;
    c.result = take(s.send, int32_t{0});
    // Only -1 counts as a failed send here. Failed sends and sends without a `sent` record take no
    // token, so a scripted one waits for the next send that fills a record.
    if (c.result != -1 && sent != nullptr) {
        Message m;
        m.opcode = opcode;
        // Scripted tokens do not advance the counter: a send, then one with 9 scripted, then
        // another give 1, 9, 2.
        if (s.tokens.empty()) {
            m.token = s.next_token++;
        } else {
            m.token = take(s.tokens, uint32_t{0});
        }
        c.sent_record = fill(sent, m, nullptr, 0);
    }
    return c.result;
}

uint32_t vesk_rr_token_get(const vesk_msg *sent)
{
    vesk_test_call &c = record(VESK_TEST_TOKEN_GET);
    c.record = id_of(sent);
    const Message *m = find(sent);
    // The token is stored as signed, so 0xFFFFFFFF reads back as -1 in `result`. A released or
    // unknown record gives 0, though `record` still shows the id it carried.
    c.result = static_cast<int32_t>(m != nullptr ? m->token : 0);
    return m != nullptr ? m->token : 0;
}

int32_t vesk_recv(int32_t handle, vesk_msg *msg, const uint32_t options[VESK_RECV_OPTION_WORDS])
{
    State &s = state();
    vesk_test_call &c = record(VESK_TEST_RECV);
    c.handle = handle;
    if (options != nullptr) {
        std::memcpy(c.options, options, sizeof c.options);
    }
    ScriptedReply r = take(s.recv, ScriptedReply{});
    // On failure `msg` is left untouched and recv_record stays 0.
    if (!r.ok) {
        c.result = -1;
        return -1;
    }
    Message m;
    m.received = true;
    m.opcode = r.opcode;
    // The reply echoes the token asked for in the fourth option word, so no script needs to know
    // it in advance.
    m.token = options != nullptr ? options[3] : 0;
    c.recv_record = fill(msg, m, r.has_payload ? r.bytes.data() : nullptr,
                         static_cast<uint32_t>(r.bytes.size()));
    c.result = 0;
    return 0;
}

int32_t vesk_drop(int32_t handle, vesk_msg *msg)
{
    State &s = state();
    vesk_test_call &c = record(VESK_TEST_DROP);
    c.handle = handle;
    c.record = id_of(msg);
    auto it = s.messages.find(c.record);
    if (it == s.messages.end() || it->second.dropped) {
        // Tells the two bad drops apart: 1 for a record released before, 0 for one the map does
        // not know.
        c.already_dropped = it != s.messages.end();
        s.bad_drops++;
    }
    // Bad drops take a scripted result too, so they count when lining up a drop script with the
    // calls.
    c.result = take(s.drop, int32_t{0});
    if (it != s.messages.end() && !it->second.dropped) {
        // A release is final even when its result is scripted as a failure:
        // a failed release must not turn into a leak in the test's books.
        it->second.dropped = true;
        std::free(it->second.data);
        // Cleared so that clear_messages does not free the same block again.
        it->second.data = nullptr;
    }
    return c.result;
}

void *vesk_payload_get(const vesk_msg *msg)
{
    const Message *m = find(msg);
    return m != nullptr ? m->data : nullptr;
}

uint32_t vesk_payload_size(const vesk_msg *msg)
{
    const Message *m = find(msg);
    return m != nullptr ? m->size : 0;
}

uint32_t vesk_opc_get(const vesk_msg *msg)
{
    const Message *m = find(msg);
    return m != nullptr ? m->opcode : 0;
}

int32_t vesk_options_set(int32_t handle, uint32_t opcode, uint32_t options)
{
    vesk_test_call &c = record(VESK_TEST_OPTIONS_SET);
    c.handle = handle;
    c.opcode = opcode;
    c.options_value = options;
    c.result = take(state().options, int32_t{0});
    return c.result;
}

// next_record is left running: a message filled before the reset then matches no entry, rather
// than passing for a newer one with the same id. Pointers from vesk_test_call_at end here.
void vesk_test_reset(void)
{
    State &s = state();
    s.bind.clear();
    s.send.clear();
    s.drop.clear();
    s.options.clear();
    s.tokens.clear();
    s.recv.clear();
    s.next_token = 1;
    s.calls.clear();
    s.payload_copies.clear();
    s.clear_messages();
    s.bad_drops = 0;
}

void vesk_test_script_bind(int32_t result) { state().bind.push_back(result); }
void vesk_test_script_send(int32_t result) { state().send.push_back(result); }
void vesk_test_script_token(uint32_t token) { state().tokens.push_back(token); }
void vesk_test_script_drop(int32_t result) { state().drop.push_back(result); }
void vesk_test_script_options_set(int32_t result) { state().options.push_back(result); }

void vesk_test_script_recv_fail(void) { state().recv.push_back(ScriptedReply{}); }

void vesk_test_script_recv_reply(uint32_t opcode, const void *payload, uint32_t len)
{
    ScriptedReply r;
    r.ok = true;
    r.opcode = opcode;
    // Kept apart from the bytes because a null payload means a reply without one, in which case
    // `len` is ignored.
    r.has_payload = payload != nullptr;
    if (payload != nullptr) {
        const auto *bytes = static_cast<const uint8_t *>(payload);
        r.bytes.assign(bytes, bytes + len);
    }
    state().recv.push_back(r);
}

// The record keeps token 0 and enters the same map as real receives, so vesk_drop releases it in
// the same way.
void vesk_test_make_received(vesk_msg *msg, uint32_t opcode, const void *payload, uint32_t len)
{
    Message m;
    m.received = true;
    m.opcode = opcode;
    fill(msg, m, payload, len);
}

size_t vesk_test_call_count(void) { return state().calls.size(); }

// Null for an index past the last call.
const vesk_test_call *vesk_test_call_at(size_t index)
{
    return index < state().calls.size() ? &state().calls[index] : nullptr;
}

size_t vesk_test_count(vesk_test_call_kind kind)
{
    size_t n = 0;
    for (const auto &c : state().calls) {
        n += c.kind == kind;
    }
    return n;
}

size_t vesk_test_live_received(void)
{
    size_t n = 0;
    for (const auto &entry : state().messages) {
        n += entry.second.received && !entry.second.dropped;
    }
    return n;
}

size_t vesk_test_live_sent(void)
{
    size_t n = 0;
    for (const auto &entry : state().messages) {
        // A token of 0 leaves a sent record out of the count: after two sends with tokens 1 and a
        // scripted 0, one is live until it is dropped.
        n += !entry.second.received && !entry.second.dropped && entry.second.token != 0;
    }
    return n;
}

size_t vesk_test_bad_drops(void) { return state().bad_drops; }

uint64_t vesk_test_record_id(const vesk_msg *msg) { return id_of(msg); }

} // extern "C"
