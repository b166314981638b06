// The model's client relay: the steps before the HTTP request decided by the
// service state, then the POST to the profile's destination, its outcome
// turned into the relay's result code and the answer sent to the client.
// Relays in flight hold their request's record until they are answered, and
// several may be in flight at once; each ends in one "relay" event line.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <json-glib/json-glib.h>

#include "events.h"
#include "http_client.h"
#include "service_state.h"
#include "vesk.h"

namespace callhome_sim {

// The client reply: the status, the length of the answer data, the data
// (written by write_reply).
std::vector<uint8_t> client_reply(uint32_t status, const std::vector<uint8_t> &data);

// The relay result code for an HTTP outcome: 0 for a 2xx answer, 11 for any
// other status (the body is passed on in both), 9 when nothing complete came
// back in time, 10 for a body that cannot be passed on.
uint32_t relay_code(const HttpOutcome &outcome);

class Relays {
public:
    // Sends `reply` as the answer to `request`; the transport's result.
    using Send = std::function<int32_t(const vesk_msg &request, const std::vector<uint8_t> &reply)>;
    // Releases a request's record.
    using Drop = std::function<void(vesk_msg &request)>;

    Relays(const HttpSettings &settings, Send send, Drop drop);
    ~Relays() { shut_down(); }
    Relays(const Relays &) = delete;
    Relays &operator=(const Relays &) = delete;

    // Starts the relay of the client message in `msg`, decoded as
    // `request`. When a step before the HTTP request fails, the answer goes
    // out at once (its "relay" event waits for print_events); false then.
    // True when the request's record is held until the HTTP request ends.
    // `answer` describes what happened so far.
    bool start(const ServiceState &state, const vesk_msg &msg, uint32_t token,
               const callhome_tools::DecodedRequest &request, JsonObject *answer);

    size_t in_flight() const { return held_.size(); }

    // Prints the "relay" events of relays answered at once by start(),
    // which follow the "received" event of their request.
    void print_events();

    // Stops every HTTP request in flight and, when `answer`, answers each
    // of its relays with result 9 (not sent), its "relay" event naming the
    // stop as the cause, so that no client waits for an answer that cannot
    // come; then releases their records.
    void shut_down(bool answer = true);

private:
    struct Held {
        vesk_msg request;
        uint32_t token;
        std::string profile;
        std::string path;
        std::string shown_url;
        int64_t started_ms;
    };
    void complete(uint64_t id, HttpOutcome outcome);

    std::unique_ptr<HttpClient> http_;
    std::string http_problem_;
    Send send_;
    Drop drop_;
    uint64_t next_id_ = 1;
    std::map<uint64_t, Held> held_;
    std::vector<std::unique_ptr<Event>> unprinted_;
};

} // namespace callhome_sim
