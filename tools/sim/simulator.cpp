// The simulator's destinations: serving them, taking what arrives, and
// sending answers, privacy notifications and alert requests.
#include "simulator.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <utility>

#include "tool_bytes.h"
#include "callhome.h"
#include "callhome_protocol.h"
#include "callhome_decode.h"
#include "event_output.h"
#include "events.h"
#include "runtime_dir_advice.h"
#include "vesk_local.h"

namespace callhome_sim {

using callhome_tools::DecodedRequest;
using callhome_tools::Direction;

namespace {

// How long a send waits for room at a peer before the message to it is
// dropped: short, so that one peer that does not read delays nobody else.
constexpr uint32_t kPeerSendWaitMs = 20;
// Unknown opcodes counted one by one; the rest are counted together.
constexpr size_t kMaxUnknownOpcodes = 64;
// Peers whose missed messages are counted one by one.
constexpr size_t kMaxCountedPeers = 256;
constexpr size_t kClientDest = 1; // the index of the client destination in served_
// Messages taken from a destination in one turn; more wait for the next.
constexpr size_t kMaxDrain = 4096;
// The socket is read again after this many messages of the inbox.
constexpr size_t kReadEvery = 8;
// The inbox's bound, in messages and in payload bytes.
constexpr size_t kMaxInbox = 1024;
constexpr size_t kMaxInboxBytes = 1u << 20;

} // namespace

Simulator::Simulator(Config cfg) : cfg_(std::move(cfg)), state_(cfg_.service), policy_(cfg_, state_)
{
    served_ = {
        {Dest::NoReply, "noreply", callhome::protocol::kDestNoReply},
        {Dest::Client, "client", callhome::protocol::kDestClient},
        {Dest::Service, "service", callhome::protocol::kDestService},
    };
    relays_ = std::make_unique<Relays>(
        cfg_.http,
        [this](const vesk_msg &request, const std::vector<uint8_t> &reply) {
            return send_answer(kClientDest, request, CALLHOME_OPC_CLIENT_MSG, reply);
        },
        [this](vesk_msg &request) { vesk_drop(served_[kClientDest].handle, &request); });
}

namespace {

// Why a destination cannot be served, from the transport's last failure,
// and what to do about it; one line on stderr.
void explain_bind_failure(const Served &s)
{
    const vesk_local_failure &f = *vesk_local_last_failure();
    char where[96];
    std::snprintf(where, sizeof where, "the %s destination (node 0x%08x, access point 0x%x)",
                  s.label, s.addr.node, s.addr.ap);
    const std::string dest = std::string("cannot serve ") + where + ": ";
    // Out of descriptors, any step of the bind fails (opening the runtime
    // directory among them): the limit is the cause, not the directory.
    const std::string limit = open_files_problem(f.error);
    if (!limit.empty()) {
        say(dest + limit);
        return;
    }
    switch (f.cause) {
    case VESK_LOCAL_CAUSE_RUNTIME_DIR:
        say(dest + "the runtime directory " + f.path + " cannot be used: " + f.reason + "; " +
            callhome_tools::chmod_advice(f.path) +
            "set VESK_LOCAL_DIR to a directory of your own (mode 0700)");
        break;
    case VESK_LOCAL_CAUSE_IN_USE:
        say(dest + "another live simulator or service serves it in " + f.path +
            "; stop that one, or give this one a VESK_LOCAL_DIR of its own");
        break;
    default: {
        char why[512];
        vesk_local_describe_failure(&f, why, sizeof why);
        say(dest + why);
        break;
    }
    }
}

} // namespace

bool Simulator::bind_all()
{
    for (Served &s : served_) {
        vesk_bind_addr addr{};
        // Stored with the high byte first: node 0x00000102 becomes the bytes 00 01 02 after a
        // leading 00.
        callhome_tools::store_be32(addr.bytes, s.addr.node); // the node, as a bind reads it
        s.handle = vesk_bind(VESK_LOCAL_BIND_SERVE, static_cast<int32_t>(s.addr.ap), &addr,
                             "callhome-sim");
        if (s.handle == -1) {
            explain_bind_failure(s);
            return false;
        }
        // The wait is set per handle, before anything is sent on it. The loop runs on one thread,
        // so a long wait here would hold up the other destinations, signals and standard input.
        vesk_local_set_send_wait(s.handle, kPeerSendWaitMs);
    }
    return true;
}

// The caller runs this only after bind_all has succeeded, so whoever reads the line can take the
// listed destinations as served.
void Simulator::announce_ready()
{
    Event e("ready");
    json_object_set_int_member(e.obj(), "pid", getpid());
    JsonArray *dests = json_array_new();
    for (const Served &s : served_) {
        // The array takes over each object, and the event below takes over the array, so neither
        // is freed here.
        json_array_add_object_element(dests, addr_object(s.addr, s.label));
    }
    json_object_set_array_member(e.obj(), "destinations", dests);
    json_object_set_int_member(e.obj(), "unit_ms", static_cast<gint64>(vesk_local_time_unit_ms()));
    json_object_set_string_member(e.obj(), "mode", mode_name(cfg_.default_mode));
    add_state(e.obj());
    e.emit();
}

// Shared by the "ready", "state" and statistics events, so that the three show the state under the
// same member names. The event takes over the objects that to_json makes.
void Simulator::add_state(JsonObject *event) const
{
    json_object_set_object_member(event, "service", state_.to_json());
    json_object_set_int_member(event, "relays_in_flight",
                               static_cast<gint64>(relays_ ? relays_->in_flight() : 0));
    json_object_set_object_member(event, "faults", cfg_.faults.to_json());
}

void Simulator::print_state()
{
    Event e("state");
    add_state(e.obj());
    e.emit();
}

// The return value tells whether the command was one for the state at all. The error is
// overwritten on each call and means something only when the result is true.
bool Simulator::service_command(const std::string &cmd, const std::string &arg,
                                std::optional<std::string> *error)
{
    bool handled = false;
    *error = state_.command(cmd, arg, &handled);
    return handled;
}

// Keeps the order of served_, because the loop hands the index of a ready descriptor straight to
// drain.
std::vector<pollfd> Simulator::session_fds() const
{
    std::vector<pollfd> fds;
    for (const Served &s : served_) {
        fds.push_back({vesk_local_fd(s.handle), POLLIN, 0});
    }
    return fds;
}

void Simulator::take_waiting(size_t i)
{
    while (inbox_.size() < kMaxInbox && inbox_bytes_ < kMaxInboxBytes && !exit_fault_) {
        uint32_t options[VESK_RECV_OPTION_WORDS] = {};
        options[0] = 1; // word 2 = 0: do not wait; word 3 = 0: any message
        vesk_msg msg{};
        if (vesk_recv(served_[i].handle, &msg, options) == -1) {
            return;
        }
        inbox_bytes_ += vesk_payload_size(&msg);
        inbox_.push_back(msg);
    }
}

void Simulator::drain(size_t i)
{
    // The socket holds only a few datagrams; senders that find it full
    // wait in the kernel and race for each place that frees, so that some
    // are served again and again while others wait long. Taking what
    // waits into the inbox (every few messages) and answering in the
    // inbox's order serves them in the order they arrived.
    for (size_t n = 0;; ++n) {
        if (n < kMaxDrain && (n % kReadEvery == 0 || inbox_.empty())) {
            take_waiting(i);
        }
        if (inbox_.empty()) {
            return;
        }
        vesk_msg msg = inbox_.front();
        inbox_.pop_front();
        inbox_bytes_ -= vesk_payload_size(&msg);
        if (exit_fault_) {
            vesk_drop(served_[i].handle, &msg); // nothing more is answered
            continue;
        }
        handle_message(i, msg);
    }
}

// The poll timeout until the earliest pending answer, or -1, which lets poll wait without limit.
// With now 1000 and answers due at 5000 and 1200 the result is 200; one already overdue gives 0.
int Simulator::next_timeout_ms() const
{
    if (pending_.empty()) {
        return -1;
    }
    int64_t due = pending_.front().due_ms;
    for (const Pending &p : pending_) {
        due = std::min(due, p.due_ms);
    }
    int64_t wait = due - now_ms();
    if (wait < 0) {
        return 0;
    }
    // The cap keeps the value within an int. Waking too early does no harm: nothing is due yet,
    // and the next turn works out the rest of the wait.
    return wait > 60000 ? 60000 : static_cast<int>(wait);
}

void Simulator::send_due_answers()
{
    // Read once for the whole pass; an answer that falls due while others are being sent goes out
    // on the next turn, for which the timeout is then 0.
    const int64_t now = now_ms();
    for (size_t i = 0; i < pending_.size();) {
        if (pending_[i].due_ms > now) {
            ++i;
            continue;
        }
        // Copied out first, since the erase destroys the entry while its request is still needed
        // for the send and the drop. The index stays put after the erase, because the next entry
        // has moved into its place.
        Pending p = pending_[i];
        pending_.erase(pending_.begin() + static_cast<std::ptrdiff_t>(i));
        int32_t r = send_answer(p.served, p.request, p.opcode, p.reply);
        Event e("answered");
        json_object_set_int_member(e.obj(), "token", p.token);
        json_object_set_int_member(e.obj(), "opcode", p.opcode);
        json_object_set_int_member(e.obj(), "result", r);
        e.emit();
        // handle_message left this record undropped for the late answer. It is released whether or
        // not the send succeeded, as there is no second try.
        vesk_drop(served_[p.served].handle, &p.request);
    }
}

void Simulator::send_privacy(uint16_t value)
{
    // Two zero bytes, then the value with its high byte first: 0x0102 is sent as 00 00 01 02.
    uint8_t payload[4] = {0, 0, static_cast<uint8_t>(value >> 8),
                          static_cast<uint8_t>(value & 0xFFu)};
    const vesk_addr to{VESK_LOCAL_NODE_SUBSCRIBERS, 0};
    int32_t reached = vesk_send(service().handle, &to, CALLHOME_OPC_PRIVACY_NOTIFY, payload,
                                sizeof payload, nullptr, nullptr, 0);
    // Has to follow its send directly, as it asks the transport which peers were missed; their
    // "unreachable" lines therefore come before "privacy_sent".
    note_unreached(service().handle, CALLHOME_OPC_PRIVACY_NOTIFY);
    Event e("privacy_sent");
    json_object_set_int_member(e.obj(), "value", value);
    json_object_set_int_member(e.obj(), "reached", reached);
    e.emit();
}

// Sends a request without payload to the subscribers and does not wait for answers: the sent
// record serves only to read the token for the event.
void Simulator::send_request(uint32_t opcode)
{
    const vesk_addr to{VESK_LOCAL_NODE_SUBSCRIBERS, 0};
    vesk_msg sent{};
    int32_t reached = vesk_send(service().handle, &to, opcode, nullptr, 0, &sent, nullptr, 0);
    note_unreached(service().handle, opcode);
    uint32_t token = 0;
    // After a failed send there is no record to read or drop, and the event shows token 0 with
    // reached -1.
    if (reached != -1) {
        token = vesk_rr_token_get(&sent);
        vesk_drop(service().handle, &sent);
    }
    Event e("request_sent");
    json_object_set_int_member(e.obj(), "opcode", opcode);
    json_object_set_int_member(e.obj(), "token", token);
    json_object_set_int_member(e.obj(), "reached", reached);
    e.emit();
}

void Simulator::print_stats(const char *kind)
{
    Event e(kind);
    add_counters(e.obj());
    add_state(e.obj());
    e.emit();
}

void Simulator::add_counters(JsonObject *event) const
{
    json_object_set_int_member(event, "received", static_cast<gint64>(received_));
    json_object_set_int_member(event, "undecodable", static_cast<gint64>(undecodable_));
    json_object_set_int_member(event, "answered", static_cast<gint64>(answered_));
    JsonObject *by_opc = json_object_new();
    for (const auto &[opc, n] : by_opcode_) {
        const char *name = callhome_tools::opcode_name(opc);
        std::string key = name != nullptr ? name : callhome_tools::hex32(opc);
        json_object_set_int_member(by_opc, key.c_str(), static_cast<gint64>(n));
    }
    if (other_opcodes_ != 0) {
        json_object_set_int_member(by_opc, "other", static_cast<gint64>(other_opcodes_));
    }
    json_object_set_object_member(event, "by_opcode", by_opc);
    JsonObject *by_dest = json_object_new();
    for (size_t i = 0; i < served_.size(); ++i) {
        json_object_set_int_member(by_dest, served_[i].label, static_cast<gint64>(by_dest_[i]));
    }
    json_object_set_object_member(event, "by_destination", by_dest);
    JsonObject *peers = json_object_new();
    for (const auto &[peer, n] : unreached_) {
        json_object_set_int_member(peers, peer.c_str(), static_cast<gint64>(n));
    }
    if (unreached_other_ != 0) {
        json_object_set_int_member(peers, "other", static_cast<gint64>(unreached_other_));
    }
    json_object_set_object_member(event, "unreachable_peers", peers);
    json_object_set_int_member(event, "dropped_datagrams",
                               static_cast<gint64>(vesk_local_dropped_datagrams()));
    json_object_set_int_member(event, "dropped_events",
                               static_cast<gint64>(EventOutput::get().dropped()));
}

void Simulator::count_opcode(uint32_t opcode)
{
    auto it = by_opcode_.find(opcode);
    if (it != by_opcode_.end()) {
        ++it->second;
    } else if (callhome_tools::opcode_name(opcode) != nullptr ||
               by_opcode_.size() < kMaxUnknownOpcodes) {
        by_opcode_.emplace(opcode, 1);
    } else {
        ++other_opcodes_;
    }
}

// Walks the transport's list of missed peers by index until it answers -1, with one count and one
// event for each. While a received message is being answered, these lines come out before its
// "received" line, which is emitted only after the answer.
void Simulator::note_unreached(int32_t handle, uint32_t opcode)
{
    char name[VESK_LOCAL_NAME_SIZE];
    int32_t removed = 0;
    for (uint32_t i = 0; (removed = vesk_local_unreached(handle, i, name)) != -1; ++i) {
        auto it = unreached_.find(name);
        if (it != unreached_.end()) {
            ++it->second;
        } else if (unreached_.size() < kMaxCountedPeers) {
            unreached_.emplace(name, 1);
        } else {
            ++unreached_other_;
        }
        Event e("unreachable");
        json_object_set_string_member(e.obj(), "peer", name);
        json_object_set_int_member(e.obj(), "opcode", opcode);
        json_object_set_boolean_member(e.obj(), "removed", removed == 1);
        e.emit();
    }
}

// The order matters: relays and pending answers still need the destinations' handles to send or
// drop, so the handles are closed last.
void Simulator::shut_down()
{
    // HTTP requests in flight stop first; their records go with them.
    if (relays_) {
        // False after an exit fault, so that the relays end without answering, as in a crash.
        relays_->shut_down(!exit_fault_);
    }
    // Late answers not yet due are given up here: their requests are released and nothing is sent.
    for (Pending &p : pending_) {
        vesk_drop(served_[p.served].handle, &p.request);
    }
    pending_.clear();
    for (Served &s : served_) {
        if (s.handle != -1) {
            vesk_local_close(s.handle);
            // Marks the handle as closed, so that a second call does not close it again.
            s.handle = -1;
        }
    }
}

// The one way out for direct, late and relayed answers, so answered_ counts them all, and only
// when the send succeeded. The request must still be held, since the transport gets it along with
// the reply; the caller drops it afterwards.
int32_t Simulator::send_answer(size_t served, const vesk_msg &request, uint32_t opcode,
                               const std::vector<uint8_t> &reply)
{
    const Served &s = served_[served];
    int32_t r = vesk_send(s.handle, &s.addr, opcode, reply.empty() ? nullptr : reply.data(),
                          static_cast<uint32_t>(reply.size()), nullptr, &request, 0);
    if (r != -1) {
        ++answered_;
    } else {
        note_unreached(s.handle, opcode);
    }
    return r;
}

void Simulator::handle_message(size_t i, vesk_msg &msg)
{
    const Served &s = served_[i];
    const uint32_t opcode = vesk_opc_get(&msg);
    const uint32_t token = vesk_local_token(&msg);
    // Decoded once: the event prints it and the service model reads it.
    const DecodedRequest request = callhome_tools::decode_request(
        opcode, static_cast<const uint8_t *>(vesk_payload_get(&msg)), vesk_payload_size(&msg));

    ++received_;
    count_opcode(opcode);
    ++by_dest_[i];

    if (!request.ok()) {
        ++undecodable_;
    }
    // Without "received" events (--no-received-events) the answer is still
    // described, into an event that is not printed.
    Event e("received");
    if (cfg_.received_events) {
        json_object_set_string_member(e.obj(), "sender", hex_id(vesk_local_sender(&msg)).c_str());
        json_object_set_object_member(e.obj(), "destination", addr_object(s.addr, s.label));
        json_object_set_int_member(e.obj(), "token", token);
        json_object_set_boolean_member(e.obj(), "is_answer", vesk_local_is_answer(&msg) == 1);
        callhome_tools::request_into(e.obj(), request);
    }
    const bool keep_record = answer(i, msg, request, token, e.obj());
    if (cfg_.received_events) {
        e.emit();
    }
    if (exit_fault_) {
        announce_fault_exit(opcode, token);
    }
    relays_->print_events();
    if (!keep_record) {
        vesk_drop(s.handle, &msg);
    }
}

bool Simulator::answer(size_t i, vesk_msg &msg, const DecodedRequest &request, uint32_t token,
                       JsonObject *event)
{
    const Answer decided =
        policy_.decide(served_[i].which, request, vesk_local_is_answer(&msg) == 1, token);
    if (decided.fault) {
        set_text_member(event, "fault", *decided.fault);
    } else {
        json_object_set_null_member(event, "fault");
    }
    if (decided.action == Answer::Action::Exit) {
        exit_fault_ = true;
    }
    if (decided.action == Answer::Action::Exit || decided.action == Answer::Action::None) {
        json_object_set_null_member(event, "answer");
        return false;
    }
    JsonObject *a = json_object_new();
    const bool held = send_decided(i, msg, request, token, decided, a);
    json_object_set_object_member(event, "answer", a);
    return held;
}

bool Simulator::send_decided(size_t i, vesk_msg &msg, const DecodedRequest &request, uint32_t token,
                             const Answer &decided, JsonObject *a)
{
    const uint32_t opcode = request.opcode;
    if (decided.action == Answer::Action::Relay) {
        return relays_->start(state_, msg, token, request, a);
    }
    json_object_set_string_member(a, "mode", decided.mode);
    bool keep_record = false;
    switch (decided.action) {
    case Answer::Action::Silent: json_object_set_boolean_member(a, "sent", false); return false;
    case Answer::Action::Late:
        json_object_set_int_member(a, "deferred_ms", decided.delay_ms);
        pending_.push_back({now_ms() + decided.delay_ms, i, msg, opcode, token, decided.reply});
        keep_record = true;
        break;
    default:
        json_object_set_int_member(a, "result", send_answer(i, msg, opcode, decided.reply));
        break;
    }
    // Decoding the reply costs as much as the rest of an answer: skipped
    // when the "received" event is not printed.
    if (cfg_.received_events) {
        callhome_tools::decode_into(a, opcode, decided.reply.data(), decided.reply.size(),
                                    Direction::Reply);
    }
    return keep_record;
}

void Simulator::announce_fault_exit(uint32_t opcode, uint32_t token)
{
    Event e("exit");
    json_object_set_string_member(e.obj(), "cause", "fault");
    json_object_set_int_member(e.obj(), "opcode", opcode);
    json_object_set_int_member(e.obj(), "token", token);
    json_object_set_int_member(e.obj(), "status", kFaultExitStatus);
    e.emit();
}

} // namespace callhome_sim
