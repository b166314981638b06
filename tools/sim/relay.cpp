// The model's client relay.
#include "relay.h"

#include <utility>

#include "callhome.h"
#include "callhome_decode.h"
#include "events.h"
#include "reply_writer.h"

namespace callhome_sim {

namespace {

// The "relay" event: which request, where it went, how it ended.
std::unique_ptr<Event> relay_event(uint32_t token, const std::string &profile,
                                   const std::string &path, const std::string *url,
                                   unsigned http_status, int64_t elapsed_ms, uint32_t code,
                                   const std::string &problem, const std::vector<uint8_t> &reply,
                                   int32_t sent)
{
    // The event is only built here: complete() and shut_down() emit it at once, while start()
    // queues it for print_events().
    auto e = std::make_unique<Event>("relay");
    JsonObject *o = e->obj();
    json_object_set_int_member(o, "token", token);
    set_text_member(o, "profile", profile);
    set_text_member(o, "path", path);
    if (url != nullptr) {
        set_text_member(o, "url", *url);
    } else {
        json_object_set_null_member(o, "url");
    }
    // A status of 0 stands for no HTTP answer; start() and shut_down() pass it for relays that
    // ended without one.
    if (http_status != 0) {
        json_object_set_int_member(o, "http_status", http_status);
    } else {
        json_object_set_null_member(o, "http_status");
    }
    json_object_set_int_member(o, "elapsed_ms", elapsed_ms);
    json_object_set_int_member(o, "result", code);
    set_text_member(o, "message", call_home_client_get_error_string(static_cast<int>(code)));
    if (problem.empty()) {
        json_object_set_null_member(o, "cause");
    } else {
        set_text_member(o, "cause", problem);
    }
    // The answer is decoded back from the reply bytes, so the event shows what was handed to
    // send_. json-glib takes over `a` when it becomes a member of `o`, so it is not released here.
    JsonObject *a = json_object_new();
    json_object_set_int_member(a, "result", sent);
    callhome_tools::decode_into(a, CALLHOME_OPC_CLIENT_MSG, reply.data(), reply.size(),
                                callhome_tools::Direction::Reply);
    json_object_set_object_member(o, "answer", a);
    return e;
}

} // namespace

std::vector<uint8_t> client_reply(uint32_t status, const std::vector<uint8_t> &data)
{
    return write_reply(ReplyLayout::Client, status, {}, data);
}

// The HTTP status counts only when the outcome is Answered: 204 gives CALL_HOME_CLIENT_OK, while
// 302 and 404 both give CALL_HOME_CLIENT_ERR_PROCESS_REQUEST.
uint32_t relay_code(const HttpOutcome &outcome)
{
    switch (outcome.kind) {
    case HttpOutcome::Kind::Answered:
        return outcome.status >= 200 && outcome.status < 300 ? CALL_HOME_CLIENT_OK
                                                             : CALL_HOME_CLIENT_ERR_PROCESS_REQUEST;
    case HttpOutcome::Kind::NotSent:
    case HttpOutcome::Kind::TimedOut: return CALL_HOME_CLIENT_ERR_SEND_HTTP_MSG;
    case HttpOutcome::Kind::TooLarge:
    case HttpOutcome::Kind::CutOff: return CALL_HOME_CLIENT_ERR_PARSE_RESPONSE;
    }
    // Reached only if `kind` holds a value outside the cases above, which is then reported like a
    // request that was not sent.
    return CALL_HOME_CLIENT_ERR_SEND_HTTP_MSG;
}

Relays::Relays(const HttpSettings &settings, Send send, Drop drop)
    : http_(HttpClient::create(settings, &http_problem_)), send_(std::move(send)),
      drop_(std::move(drop))
{}

// On a false return the record stays with the caller, since drop_ is not called on that path. On a
// true return held_ keeps a copy of `msg`, and complete() or shut_down() releases the record
// through drop_.
bool Relays::start(const ServiceState &state, const vesk_msg &msg, uint32_t token,
                   const callhome_tools::DecodedRequest &request, JsonObject *answer)
{
    const int64_t started = now_ms();
    RelayPlan plan = state.plan_relay(request);
    json_object_set_string_member(answer, "mode", "service");
    // http_ is also null after shut_down(), so a relay started later is refused here. A refusal
    // already in the plan keeps its own code.
    if (plan.code == 0 && http_ == nullptr) {
        plan.code = CALL_HOME_CLIENT_ERR_SEND_HTTP_MSG;
        plan.problem = http_problem_;
    }
    if (plan.code != 0) {
        std::vector<uint8_t> reply = client_reply(plan.code, {});
        const int32_t r = send_(msg, reply);
        json_object_set_int_member(answer, "result", r);
        callhome_tools::decode_into(answer, CALLHOME_OPC_CLIENT_MSG, reply.data(), reply.size(),
                                    callhome_tools::Direction::Reply);
        const std::string *url = plan.target.url.empty() ? nullptr : &plan.target.shown;
        // Printed after the "received" event of the request.
        unprinted_.push_back(relay_event(token, plan.profile, plan.path, url, 0, now_ms() - started,
                                         plan.code, plan.problem, reply, r));
        return false;
    }
    const uint64_t id = next_id_++;
    // The entry must exist before post() gets the callback: complete() finds its relay by id, and
    // an outcome without an entry is discarded with no answer sent.
    held_[id] = Held{msg, token, plan.profile, plan.path, plan.target.shown, started};
    set_text_member(answer, "url", plan.target.shown);
    json_object_set_boolean_member(answer, "in_flight", true);
    // The callback holds a bare `this`, so it must not run once this object is gone; the
    // destructor's shut_down() therefore resets http_ before the other members go away.
    http_->post(plan.target.url, std::move(plan.body),
                [this, id](HttpOutcome outcome) { complete(id, std::move(outcome)); });
    return true;
}

void Relays::complete(uint64_t id, HttpOutcome outcome)
{
    auto it = held_.find(id);
    if (it == held_.end()) {
        return;
    }
    // Taken out of the map before sending, so in_flight() no longer counts this relay and a second
    // outcome for the same id finds nothing.
    Held h = std::move(it->second);
    held_.erase(it);
    const uint32_t code = relay_code(outcome);
    // Outcomes other than Answered go out with a data length of 0, whatever outcome.body holds.
    const bool with_body = outcome.kind == HttpOutcome::Kind::Answered;
    std::vector<uint8_t> reply =
        client_reply(code, with_body ? outcome.body : std::vector<uint8_t>{});
    const int32_t r = send_(h.request, reply);
    if (code == CALL_HOME_CLIENT_ERR_PROCESS_REQUEST && outcome.problem.empty()) {
        outcome.problem = "the destination answered HTTP status " + std::to_string(outcome.status);
    }
    relay_event(h.token, h.profile, h.path, &h.shown_url, outcome.status, outcome.elapsed_ms, code,
                outcome.problem, reply, r)
        ->emit();
    // Released last, because send_ above still needs the request.
    drop_(h.request);
}

void Relays::print_events()
{
    for (auto &e : unprinted_) {
        e->emit();
    }
    // Keeps the next call from printing the same events again.
    unprinted_.clear();
}

// A second call finds http_ null and held_ empty and does nothing, so after shut_down(false) the
// destructor's own call sends no answers.
void Relays::shut_down(bool answer)
{
    // Must come before the loop: complete() erases from held_, which would upset the iteration if
    // it ran meanwhile.
    http_.reset();
    for (auto &[id, h] : held_) {
        if (!answer) {
            drop_(h.request);
            continue;
        }
        const uint32_t code = CALL_HOME_CLIENT_ERR_SEND_HTTP_MSG;
        std::vector<uint8_t> reply = client_reply(code, {});
        const int32_t r = send_(h.request, reply);
        relay_event(h.token, h.profile, h.path, &h.shown_url, 0, now_ms() - h.started_ms, code,
                    "the simulator stopped before the destination answered", reply, r)
            ->emit();
        drop_(h.request);
    }
    held_.clear();
}

} // namespace callhome_sim
