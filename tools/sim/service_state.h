// The simulated service's state: the call-home feature, the contact e-mail,
// the client profiles with their HTTP destinations, the transport for client
// data, whether the configuration is ready, and what clients registered
// (service information, alert-group types). It decides every answer that the
// model gives, and the steps of a relay before its HTTP request.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <json-glib/json-glib.h>

#include "callhome_decode.h"
#include "http_client.h"

namespace callhome_sim {

// What the simulator starts with (and returns to on a configuration clear).
struct ServiceSettings {
    bool feature_on = true;
    std::optional<std::string> contact_email = std::string("admin@localhost");
    // Profile name -> HTTP destination; an empty destination is none.
    std::map<std::string, std::string> profiles;
    bool client_transport_on = true;
    bool config_ready = true;
};

// The status (service information) and result (alert-group types) with
// which the service refuses a request.
inline constexpr uint32_t kServiceFailure = 1;

// At most this many service-information records and alert-group types are
// kept; a registration beyond is refused with kServiceFailure.
inline constexpr size_t kMaxRegistered = 4096;

// "NAME=URL" of --profile and the "profile" command into `settings`; the
// error text when it is not of that form.
std::optional<std::string> add_profile(ServiceSettings &settings, const std::string &arg);

// on/off, yes/no, true/false, 1/0.
std::optional<bool> parse_switch(const std::string &s);

// A status reply's status and text.
struct StatusAnswer {
    uint32_t status = 0;
    std::string text;
};

// The steps of a relay up to its HTTP request: the result code when one of
// them fails (with the cause), else the target and the body to post.
struct RelayPlan {
    uint32_t code = 0; // a relay result code; 0: post `body` to `target`
    std::string problem;
    std::string profile;
    std::string path;
    RelayTarget target;
    std::vector<uint8_t> body;
};

class ServiceState {
public:
    explicit ServiceState(ServiceSettings start) : start_(start), now_(std::move(start)) {}

    // The configuration clear: back to the start, nothing registered.
    void reset();
    // The service enable: the feature on, status 0 (also when already on).
    uint32_t turn_on();

    // Each takes its request as the decoder read it; a request that does not
    // decode is refused with kServiceFailure (a status reply's text is then
    // the decoder's reason).
    StatusAnswer update_serv_info(const callhome_tools::DecodedRequest &request);
    StatusAnswer delete_serv_info(const callhome_tools::DecodedRequest &request);
    uint32_t add_ag_type(const callhome_tools::DecodedRequest &request);
    uint32_t delete_ag_type(const callhome_tools::DecodedRequest &request);

    // Checks, in this order: the feature (3), the contact e-mail (4), the
    // request itself (8 when it does not decode, with the decoder's reason),
    // the profile and its destination (5), the transport for client data
    // (12), the configuration (13), the destination as a URL (7), the path
    // (8).
    RelayPlan plan_relay(const callhome_tools::DecodedRequest &request) const;

    // A state command of standard input: "feature on|off", "contact-email
    // ADDR", "no-contact-email", "profile NAME=URL", "no-profile NAME",
    // "client-transport on|off", "config-ready yes|no". `handled` is false
    // for any other command; the error text when the argument is wrong.
    std::optional<std::string> command(const std::string &cmd, const std::string &arg,
                                       bool *handled);

    // {"feature_on", "contact_email", "profiles": [{"name", "destination"}],
    //  "client_transport_on", "config_ready", "serv_info": [{"name", "pairs"}],
    //  "ag_types": [{"type", "name"}]}; passwords in URLs hidden.
    JsonObject *to_json() const;

private:
    ServiceSettings start_;
    ServiceSettings now_;
    // Service information by name: its pairs in their order.
    std::map<std::string, callhome_tools::PairList> serv_info_;
    // Alert-group types, by number and name.
    std::set<std::pair<uint32_t, std::string>> ag_types_;
};

} // namespace callhome_sim
