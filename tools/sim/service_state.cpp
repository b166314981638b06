// The simulated service's state and the answers it gives.
#include "service_state.h"

#include <glib.h>

#include <variant>

#include "callhome.h"
#include "events.h"

namespace callhome_sim {

using callhome_tools::DecodedRequest;

// The match is exact and case-sensitive, so "On" and the empty string give nullopt. Callers must
// keep that apart from false, which is a valid "off".
std::optional<bool> parse_switch(const std::string &s)
{
    if (s == "on" || s == "yes" || s == "true" || s == "1") {
        return true;
    }
    if (s == "off" || s == "no" || s == "false" || s == "0") {
        return false;
    }
    return std::nullopt;
}

std::optional<std::string> add_profile(ServiceSettings &settings, const std::string &arg)
{
    const size_t eq = arg.find('=');
    if (eq == std::string::npos || eq == 0) {
        return "profile \"" + hide_password(arg) +
               "\" is not NAME=URL (an empty URL: no destination)";
    }
    settings.profiles[arg.substr(0, eq)] = arg.substr(eq + 1);
    return std::nullopt;
}

// Goes back to the starting settings, undoing turn_on() and everything command() changed. start_
// is copied, not moved, so this can be repeated. The two registries are not part of the settings
// and are emptied separately.
void ServiceState::reset()
{
    now_ = start_;
    serv_info_.clear();
    ag_types_.clear();
}

// Changes now_ only, so reset() brings back the starting value. Turning on a feature that is
// already on succeeds too.
uint32_t ServiceState::turn_on()
{
    now_.feature_on = true;
    return CALL_HOME_CLIENT_OK;
}

StatusAnswer ServiceState::update_serv_info(const DecodedRequest &request)
{
    // get_if gives null when the payload holds another alternative; the answer then carries the
    // request's own error text.
    const auto *info = std::get_if<callhome_tools::ServInfoRequest>(&request.payload);
    if (info == nullptr) {
        return {kServiceFailure, request.error};
    }
    // The limit applies to new names only: with kMaxRegistered entries held, an update to a known
    // name still goes through.
    if (serv_info_.count(info->name) == 0 && serv_info_.size() >= kMaxRegistered) {
        return {kServiceFailure,
                "no room for more service information (" + std::to_string(kMaxRegistered) + ")"};
    }
    // Replaces the whole list instead of merging: if the name held pairs a and b and the request
    // brings only c, only c remains.
    serv_info_[info->name] = info->pairs;
    return {0, "OK"};
}

StatusAnswer ServiceState::delete_serv_info(const DecodedRequest &request)
{
    const auto *deletion = std::get_if<callhome_tools::ServInfoDeleteRequest>(&request.payload);
    if (deletion == nullptr) {
        return {kServiceFailure, request.error};
    }
    // erase() returns how many entries went, so 0 means the name was not registered, and deleting
    // it twice fails the second time.
    if (serv_info_.erase(deletion->name) == 0) {
        return {kServiceFailure, "no service information named \"" + deletion->name + "\""};
    }
    return {0, "OK"};
}

uint32_t ServiceState::add_ag_type(const DecodedRequest &request)
{
    const auto *ag = std::get_if<callhome_tools::AgTypeRequest>(&request.payload);
    if (ag == nullptr) {
        return kServiceFailure;
    }
    // Type and name together form the key, so one name under two types makes two entries. Adding a
    // pair that is already there returns 0 and changes nothing, even when the set is full.
    auto key = std::make_pair(ag->type, ag->name);
    if (ag_types_.count(key) == 0 && ag_types_.size() >= kMaxRegistered) {
        return kServiceFailure;
    }
    ag_types_.insert(std::move(key));
    return 0;
}

uint32_t ServiceState::delete_ag_type(const DecodedRequest &request)
{
    const auto *ag = std::get_if<callhome_tools::AgTypeRequest>(&request.payload);
    // The null test must stay first, as the erase reads through `ag`. A payload of another kind
    // and an unknown pair give the same failure code.
    if (ag == nullptr || ag_types_.erase(std::make_pair(ag->type, ag->name)) == 0) {
        return kServiceFailure;
    }
    return 0;
}

// Only decides, without sending or changing state; Relays::start() acts on the result and treats a
// code other than 0 as a refusal. The first failing check wins, so the order of the checks is
// visible to clients: with the feature off and an unknown profile, the answer is
// CALL_HOME_CLIENT_ERR_FEATURE_DISABLED.
RelayPlan ServiceState::plan_relay(const DecodedRequest &request) const
{
    RelayPlan plan;
    // Fills in the shared plan and returns a copy, so the profile, path and target set so far stay
    // in a refused plan for the "relay" event.
    const auto fail = [&plan](uint32_t code, std::string why) {
        plan.code = code;
        plan.problem = std::move(why);
        return plan;
    };
    const auto *req = std::get_if<callhome_tools::ClientMessageRequest>(&request.payload);
    // Done before the checks so that even an early refusal names its profile and path.
    if (req != nullptr) {
        plan.profile = req->text1;
        plan.path = req->text2;
    }
    if (!now_.feature_on) {
        return fail(CALL_HOME_CLIENT_ERR_FEATURE_DISABLED, "the call-home feature is off");
    }
    if (!now_.contact_email) {
        return fail(CALL_HOME_CLIENT_ERR_NO_CONTACT_EMAIL, "no contact e-mail is set");
    }
    // An undecoded request is refused only after the two checks above, which do not need its
    // contents. It must stay ahead of the profile lookup, which reads through `req`.
    if (req == nullptr) {
        return fail(CALL_HOME_CLIENT_ERR_BUILD_HTTP_MSG, request.error);
    }
    auto it = now_.profiles.find(req->text1);
    if (it == now_.profiles.end()) {
        return fail(CALL_HOME_CLIENT_ERR_NO_HTTP_DEST, "no profile of that name");
    }
    if (it->second.empty()) {
        return fail(CALL_HOME_CLIENT_ERR_NO_HTTP_DEST, "the profile has no HTTP destination");
    }
    if (!now_.client_transport_on) {
        return fail(CALL_HOME_CLIENT_ERR_TRANSPORT_DISABLED,
                    "the transport for client data is off");
    }
    if (!now_.config_ready) {
        return fail(CALL_HOME_CLIENT_ERR_CONFIG_NOT_READY, "the configuration is not ready");
    }
    // Refusals above leave the target unset, and start() then reports a null url. A bad path
    // shares its code with an undecoded request, so only the problem text tells them apart.
    plan.target = join_destination(it->second, req->text2);
    switch (plan.target.refusal) {
    case RelayTarget::Refusal::BadDestination:
        return fail(CALL_HOME_CLIENT_ERR_GET_HTTP_DEST, plan.target.problem);
    case RelayTarget::Refusal::BadPath:
        return fail(CALL_HOME_CLIENT_ERR_BUILD_HTTP_MSG, plan.target.problem);
    case RelayTarget::Refusal::None: break;
    }
    plan.body.assign(req->body.begin(), req->body.end());
    return plan;
}

// A nullopt return means either success or an unknown command, so the caller has to look at
// `*handled`: it is false only for an unknown command, and true even when the argument was
// refused. `handled` must not be null.
std::optional<std::string> ServiceState::command(const std::string &cmd, const std::string &arg,
                                                 bool *handled)
{
    *handled = true;
    // All three commands take the same words, so "feature yes" works as well; only the error text
    // differs. A refused word leaves the switch as it was.
    if (cmd == "feature" || cmd == "client-transport" || cmd == "config-ready") {
        auto on = parse_switch(arg);
        if (!on) {
            return cmd + ": \"" + arg + "\" is neither " +
                   (cmd == "config-ready" ? "yes nor no" : "on nor off");
        }
        (cmd == "feature"            ? now_.feature_on
         : cmd == "client-transport" ? now_.client_transport_on
                                     : now_.config_ready) = *on;
        return std::nullopt;
    }
    if (cmd == "contact-email") {
        // plan_relay() tests only whether an address is present, so an empty one would count as
        // set.
        if (arg.empty()) {
            return std::string("contact-email: give the address (no-contact-email unsets it)");
        }
        now_.contact_email = arg;
        return std::nullopt;
    }
    if (cmd == "no-contact-email") {
        now_.contact_email.reset();
        return std::nullopt;
    }
    if (cmd == "profile") {
        // Works on the current settings, so reset() drops the profile again unless it was there at
        // the start.
        return add_profile(now_, arg);
    }
    if (cmd == "no-profile") {
        if (now_.profiles.erase(arg) == 0) {
            return "no-profile: no profile named \"" + arg + "\"";
        }
        return std::nullopt;
    }
    *handled = false;
    return std::nullopt;
}

// The caller owns the returned object. Each child object or array is handed over to its parent
// when it is added, so none is released here.
JsonObject *ServiceState::to_json() const
{
    JsonObject *o = json_object_new();
    json_object_set_boolean_member(o, "feature_on", now_.feature_on);
    if (now_.contact_email) {
        set_text_member(o, "contact_email", *now_.contact_email);
    } else {
        // Null tells an unset address apart from a text value.
        json_object_set_null_member(o, "contact_email");
    }
    JsonArray *profiles = json_array_new();
    for (const auto &[name, dest] : now_.profiles) {
        JsonObject *p = json_object_new();
        set_text_member(p, "name", name);
        if (dest.empty()) {
            json_object_set_null_member(p, "destination");
        } else {
            // Only the output goes through hide_password(); plan_relay() keeps using the
            // destination as stored.
            set_text_member(p, "destination", hide_password(dest));
        }
        json_array_add_object_element(profiles, p);
    }
    json_object_set_array_member(o, "profiles", profiles);
    json_object_set_boolean_member(o, "client_transport_on", now_.client_transport_on);
    json_object_set_boolean_member(o, "config_ready", now_.config_ready);
    JsonArray *infos = json_array_new();
    for (const auto &[name, pairs] : serv_info_) {
        JsonObject *i = json_object_new();
        set_text_member(i, "name", name);
        JsonArray *list = json_array_new();
        for (const callhome_tools::Pair &p : pairs) {
            JsonObject *pair = json_object_new();
            set_text_member(pair, "name", p.name);
            set_text_member(pair, "value", p.value);
            json_array_add_object_element(list, pair);
        }
        json_object_set_array_member(i, "pairs", list);
        json_array_add_object_element(infos, i);
    }
    json_object_set_array_member(o, "serv_info", infos);
    JsonArray *types = json_array_new();
    for (const auto &[type, name] : ag_types_) {
        JsonObject *t = json_object_new();
        json_object_set_int_member(t, "type", type);
        set_text_member(t, "name", name);
        json_array_add_object_element(types, t);
    }
    json_object_set_array_member(o, "ag_types", types);
    return o;
}

} // namespace callhome_sim
