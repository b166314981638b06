// The simulated service's state and the answers it gives.
#include "service_state.h"

#include <glib.h>

#include "callhome.h"
#include "callhome_protocol.h"
#include "events.h"
#include "tool_bytes.h"

namespace callhome_sim {

namespace {

namespace protocol = callhome::protocol;
using protocol::kClientMsgHeaderSize;

// The text of a fixed-width field: up to its first NUL; nothing when the
// field holds none.
std::optional<std::string> field_text(const uint8_t *p, size_t width)
{
    for (size_t i = 0; i < width; ++i) {
        if (p[i] == 0) {
            return std::string(reinterpret_cast<const char *>(p), i);
        }
    }
    return std::nullopt;
}

// A NUL-terminated text at `*pos`, advancing past its NUL.
std::optional<std::string> next_text(const uint8_t *p, size_t size, size_t *pos)
{
    for (size_t i = *pos; i < size; ++i) {
        if (p[i] == 0) {
            std::string s(reinterpret_cast<const char *>(p + *pos), i - *pos);
            *pos = i + 1;
            return s;
        }
    }
    return std::nullopt;
}

// The fields of a client message: the profile, the path and the body.
struct ClientRequest {
    std::string text1;
    std::string text2;
    std::vector<uint8_t> body;
};

// A client message as the library lays it out: four field lengths, then the
// fields, each ending in a NUL; nothing when the lengths and the payload do
// not agree.
std::optional<ClientRequest> decode_client_request(const uint8_t *p, size_t size,
                                                   std::string *problem)
{
    if (size < kClientMsgHeaderSize) {
        *problem = "the client message is shorter than its 16-byte header";
        return std::nullopt;
    }
    uint64_t len[4];
    uint64_t total = kClientMsgHeaderSize;
    for (int i = 0; i < 4; ++i) {
        len[i] = callhome_tools::read_be32(p + 4 * i);
        total += len[i];
        if (len[i] == 0) {
            *problem = "a field of the client message has length 0";
            return std::nullopt;
        }
    }
    if (total != size) {
        *problem = "the client message's field lengths add up to " + std::to_string(total) +
                   " bytes, not its " + std::to_string(size);
        return std::nullopt;
    }
    // Each length now lies within the payload, so within size_t.
    size_t n[4];
    for (int i = 0; i < 4; ++i) {
        n[i] = static_cast<size_t>(len[i]);
    }
    size_t off = kClientMsgHeaderSize;
    const auto text_at = [&](size_t width) -> std::optional<std::string> {
        const uint8_t *f = p + off;
        off += width;
        auto t = field_text(f, width);
        if (!t || t->size() != width - 1) {
            return std::nullopt;
        }
        return t;
    };
    ClientRequest r;
    auto t1 = text_at(n[0]);
    auto t2 = text_at(n[1]);
    off += n[2];
    if (!t1 || !t2 || p[off + n[3] - 1] != 0) {
        *problem = "a text of the client message does not end at its field's end";
        return std::nullopt;
    }
    r.text1 = *t1;
    r.text2 = *t2;
    r.body.assign(p + off, p + off + n[3] - 1);
    return r;
}

} // namespace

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

void ServiceState::reset()
{
    now_ = start_;
    serv_info_.clear();
    ag_types_.clear();
}

uint32_t ServiceState::turn_on()
{
    now_.feature_on = true;
    return CALL_HOME_CLIENT_OK;
}

StatusAnswer ServiceState::update_serv_info(const uint8_t *payload, size_t size)
{
    if (size < protocol::kServInfoMinPayload) {
        return {kServiceFailure, "service information shorter than its name field and count"};
    }
    auto name = field_text(payload, protocol::kServNameField);
    if (!name) {
        return {kServiceFailure, "the service information's name has no terminator"};
    }
    const uint32_t count = callhome_tools::read_be32(payload + protocol::kServNameField);
    std::vector<std::pair<std::string, std::string>> pairs;
    size_t pos = protocol::kServInfoMinPayload;
    for (uint32_t i = 0; i < count; ++i) {
        auto n = next_text(payload, size, &pos);
        auto v = n ? next_text(payload, size, &pos) : std::nullopt;
        if (!v) {
            return {kServiceFailure, "the service information holds fewer pairs than its count"};
        }
        pairs.emplace_back(std::move(*n), std::move(*v));
    }
    if (pos != size) {
        return {kServiceFailure, "bytes follow the service information's last pair"};
    }
    if (serv_info_.count(*name) == 0 && serv_info_.size() >= kMaxRegistered) {
        return {kServiceFailure,
                "no room for more service information (" + std::to_string(kMaxRegistered) + ")"};
    }
    serv_info_[*name] = std::move(pairs);
    return {0, "OK"};
}

StatusAnswer ServiceState::delete_serv_info(const uint8_t *payload, size_t size)
{
    auto name = size >= protocol::kServNameField ? field_text(payload, protocol::kServNameField)
                                                 : std::nullopt;
    if (!name) {
        return {kServiceFailure, "the deletion's name field is short or has no terminator"};
    }
    if (serv_info_.erase(*name) == 0) {
        return {kServiceFailure, "no service information named \"" + *name + "\""};
    }
    return {0, "OK"};
}

uint32_t ServiceState::add_ag_type(const uint8_t *payload, size_t size)
{
    auto name = size == protocol::kAgTypePayloadSize
                    ? field_text(payload + protocol::kAgTypeSize, protocol::kAgNameField)
                    : std::nullopt;
    if (!name) {
        return kServiceFailure;
    }
    auto key = std::make_pair(callhome_tools::read_be32(payload), *name);
    if (ag_types_.count(key) == 0 && ag_types_.size() >= kMaxRegistered) {
        return kServiceFailure;
    }
    ag_types_.insert(std::move(key));
    return 0;
}

uint32_t ServiceState::delete_ag_type(const uint8_t *payload, size_t size)
{
    auto name = size == protocol::kAgTypePayloadSize
                    ? field_text(payload + protocol::kAgTypeSize, protocol::kAgNameField)
                    : std::nullopt;
    if (!name || ag_types_.erase(std::make_pair(callhome_tools::read_be32(payload), *name)) == 0) {
        return kServiceFailure;
    }
    return 0;
}

RelayPlan ServiceState::plan_relay(const uint8_t *payload, size_t size) const
{
    RelayPlan plan;
    const auto fail = [&plan](uint32_t code, std::string why) {
        plan.code = code;
        plan.problem = std::move(why);
        return plan;
    };
    std::string problem;
    auto req = decode_client_request(payload, size, &problem);
    if (req) {
        plan.profile = req->text1;
        plan.path = req->text2;
    }
    if (!now_.feature_on) {
        return fail(CALL_HOME_CLIENT_ERR_FEATURE_DISABLED, "the call-home feature is off");
    }
    if (!now_.contact_email) {
        return fail(CALL_HOME_CLIENT_ERR_NO_CONTACT_EMAIL, "no contact e-mail is set");
    }
    if (!req) {
        return fail(CALL_HOME_CLIENT_ERR_BUILD_HTTP_MSG, problem);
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
    plan.target = join_destination(it->second, req->text2);
    switch (plan.target.refusal) {
    case RelayTarget::Refusal::BadDestination:
        return fail(CALL_HOME_CLIENT_ERR_GET_HTTP_DEST, plan.target.problem);
    case RelayTarget::Refusal::BadPath:
        return fail(CALL_HOME_CLIENT_ERR_BUILD_HTTP_MSG, plan.target.problem);
    case RelayTarget::Refusal::None: break;
    }
    plan.body = std::move(req->body);
    return plan;
}

std::optional<std::string> ServiceState::command(const std::string &cmd, const std::string &arg,
                                                 bool *handled)
{
    *handled = true;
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

JsonObject *ServiceState::to_json() const
{
    JsonObject *o = json_object_new();
    json_object_set_boolean_member(o, "feature_on", now_.feature_on);
    if (now_.contact_email) {
        set_text_member(o, "contact_email", *now_.contact_email);
    } else {
        json_object_set_null_member(o, "contact_email");
    }
    JsonArray *profiles = json_array_new();
    for (const auto &[name, dest] : now_.profiles) {
        JsonObject *p = json_object_new();
        set_text_member(p, "name", name);
        if (dest.empty()) {
            json_object_set_null_member(p, "destination");
        } else {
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
        for (const auto &[n, v] : pairs) {
            JsonObject *pair = json_object_new();
            set_text_member(pair, "name", n);
            set_text_member(pair, "value", v);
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
