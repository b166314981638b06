// `callhome serv-info`: updating and deleting service information, with the
// synchronous form, the _nb form and its reply parsing, or a dry run.
#include <cstring>
#include <optional>
#include <string>

#include <glib.h>
#include <json-glib/json-glib.h>

#include "callhome.h"
#include "callhome_protocol.h"
#include "commands.h"
#include "explain.h"
#include "options.h"
#include "output.h"
#include "session.h"
#include "vesk.h"

namespace callhome_cli {

namespace {

// Shared by each failure report here: what the user could make shorter, then what was being waited
// for.
const Attempt kServInfoAttempt{"the name or the pairs", "status reply from the service"};

// Receives the reply to an _nb request on the command's session and parses it
// with callhome_parse_serv_info_reply_payload.
int collect_serv_info_reply(JsonObject *obj, int32_t h, vesk_msg *sent, uint32_t timeout)
{
    // Read while the request is still held, because the token has to outlive it as the receive
    // filter below.
    uint32_t token = vesk_rr_token_get(sent);
    json_object_set_int_member(obj, "token", token);
    // Without a token the receive could not be tied to this request, so it ends here, after
    // releasing the request.
    if (token == 0) {
        vesk_drop(h, sent);
        return explain(obj, "transport", "the request carries no token",
                       "the transport gave the request no token, so no reply can be awaited",
                       kNoExchange);
    }
    // Word 2 carries the time limit and word 3 the token, so that the receive waits for the reply
    // to this request and not for whichever message comes next.
    uint32_t options[VESK_RECV_OPTION_WORDS] = {};
    options[0] = 1;
    options[2] = timeout;
    options[3] = token;
    vesk_msg reply{};
    int32_t r = 0;
    {
        WaitNotice waiting("the service's status reply", timeout);
        r = vesk_recv(h, &reply, options);
    }
    // Released before the result is looked at, so the time-out path and the reply path both give
    // the request back.
    vesk_drop(h, sent);
    if (r == -1) {
        return explain_transport_failure(obj, kServInfoAttempt);
    }
    callhome_reply *parsed = nullptr;
    // The payload belongs to the reply, so parsing comes before the drop; from then on only
    // `parsed` may be read.
    uint32_t pr = callhome_parse_serv_info_reply_payload(
        static_cast<const uint8_t *>(vesk_payload_get(&reply)), vesk_payload_size(&reply), &parsed);
    vesk_drop(h, &reply);
    // The parser's own code is kept in the result. The 4 is the smallest readable reply, its
    // status word.
    if (pr != 0) {
        json_object_set_int_member(obj, "parse_result", pr);
        return explain_failed_exchange(obj, kServInfoAttempt, 4);
    }
    int rc = report_reply(obj, *parsed, kServInfoAttempt);
    g_free(parsed);
    return rc;
}

// The arguments that do not go together; the usage status when wrong.
std::optional<int> check_actions(const std::string &action, bool wait, bool nb, gchar **pairs)
{
    if (action != "update" && action != "delete") {
        return usage("serv-info", "the action is \"update\" or \"delete\", not \"" + action + "\"");
    }
    if (wait && nb) {
        return usage("serv-info", "give --wait or --nb, not both");
    }
    // `pairs` stays null unless --pair was given, so null is the test for "no pairs".
    if (action == "delete" && pairs != nullptr) {
        return usage("serv-info", "--pair goes only with update");
    }
    return std::nullopt;
}

// The update's record with every --pair; nullptr (with the usage printed)
// for a pair that is not NAME=VALUE.
callhome_serv_info *build_update(const char *name, gchar **pairs)
{
    // The caller owns the returned record and frees it with callhome_free_serv_info. A null
    // `pairs` gives an update that holds just the name.
    callhome_serv_info *info = callhome_serv_info_initialize(name);
    for (gchar **pp = pairs; pp != nullptr && *pp != nullptr; ++pp) {
        std::string n, v;
        if (!split_pair(*pp, &n, &v)) {
            // The half-built record is freed here because the caller gets nullptr and has nothing
            // left to free; it turns that nullptr into kUsage.
            callhome_free_serv_info(info);
            usage("serv-info", std::string("--pair \"") + *pp + "\" is not NAME=VALUE");
            return nullptr;
        }
        callhome_add_serv_info_nv_pair(info, n.c_str(), v.c_str());
    }
    return info;
}

// What one run does: the record of an update (nullptr for a deletion), the
// name, and how it goes out.
struct ServInfoRequest {
    // Null selects the deletion in each function below. The record is borrowed: cmd_serv_info
    // frees it after send_request has returned.
    const callhome_serv_info *info;
    const char *name;
    bool dry_run;
    bool wait;
    bool nb;
    // Used by the _nb path alone; the synchronous form is given no limit.
    uint32_t timeout;
};

// Shows the bytes without opening a session. An update is serialised by the library's own builder,
// whose buffer is freed here; a deletion is laid out by hand.
void print_payload(const ServInfoRequest &q)
{
    if (q.info != nullptr) {
        uint8_t *buf = nullptr;
        uint32_t len = 0;
        callhome_serv_info_build_vesk(q.info, &buf, &len);
        print_decoded(CALLHOME_OPC_SERV_INFO_UPDATE, buf, len);
        g_free(buf);
    } else {
        // The deletion payload is the name field alone.
        uint8_t buf[callhome::protocol::kServDeletePayloadSize] = {};
        // Copying at most one byte less than the zeroed buffer keeps a final zero after a long
        // name and pads a short one with zeros.
        std::strncpy(reinterpret_cast<char *>(buf), q.name, sizeof buf - 1);
        print_decoded(CALLHOME_OPC_SERV_INFO_DELETE, buf, sizeof buf);
    }
}

const char *operation(const ServInfoRequest &q)
{
    return q.info != nullptr ? "serv-info update" : "serv-info delete";
}

// The _nb form on the command's own session, then the reply; the exit status.
int send_nb(const ServInfoRequest &q)
{
    begin_operation();
    // Created before the session is opened, so that each return below, failures included, still
    // prints one result line from the destructor.
    Output out(operation(q));
    int32_t h = open_session();
    if (h == -1) {
        return explain_transport_failure(out.obj(), kServInfoAttempt);
    }
    vesk_msg sent{};
    // On success `sent` holds the request, and collect_serv_info_reply takes over releasing it.
    int32_t r = q.info != nullptr ? callhome_update_serv_info_nb(h, q.info, &sent)
                                  : callhome_delete_serv_info_nb(h, q.name, &sent);
    // Stored before the branch, so a failed send shows its -1 in the result too.
    json_object_set_int_member(out.obj(), "result", r);
    return r == -1 ? explain_transport_failure(out.obj(), kServInfoAttempt)
                   : collect_serv_info_reply(out.obj(), h, &sent, q.timeout);
}

// Picks one of four ways out. The dry run is tested first, so --dry-run together with --wait or
// --nb still sends nothing.
int send_request(const ServInfoRequest &q)
{
    if (q.dry_run) {
        print_payload(q);
        return kOk;
    }
    if (q.nb) {
        return send_nb(q);
    }
    begin_operation();
    if (q.wait) {
        callhome_reply reply{};
        {
            // The inner block ends the waiting notice as soon as the call returns, before the
            // result is reported.
            WaitNotice waiting("the service's status reply", CALLHOME_RECV_TIMEOUT);
            if (q.info != nullptr) {
                callhome_update_serv_info(-1, q.info, &reply);
            } else {
                callhome_delete_serv_info(-1, q.name, &reply);
            }
        }
        Output out(operation(q));
        return report_reply(out.obj(), reply, kServInfoAttempt);
    }
    if (q.info != nullptr) {
        // The null reply pointer selects the form that waits for no status, so the result can tell
        // just whether the request was sent.
        callhome_update_serv_info(-1, q.info, nullptr);
    } else {
        callhome_delete_serv_info(-1, q.name, nullptr);
    }
    // The temporary Output lives until the end of the full return expression: report_sent fills
    // the object first, then the destructor prints it.
    return report_sent(Output(operation(q)).obj(), kServInfoAttempt);
}

} // namespace

int cmd_serv_info(int argc, char **argv)
{
    gchar **pairs = nullptr;
    gboolean wait = FALSE;
    gboolean nb = FALSE;
    gboolean dry_run = FALSE;
    gchar *timeout_text = nullptr;
    OptStrings owned{{&pairs}, {&timeout_text}};
    const GOptionEntry entries[] = {
        {"pair", 'p', 0, G_OPTION_ARG_FILENAME_ARRAY, &pairs, "A pair of an update, repeatable",
         "NAME=VALUE"},
        {"wait", 'w', 0, G_OPTION_ARG_NONE, &wait,
         "Wait for the service's status (synchronous form)", nullptr},
        {"nb", 0, 0, G_OPTION_ARG_NONE, &nb,
         "Send with the _nb form, then collect and parse the reply", nullptr},
        {"timeout", 0, 0, G_OPTION_ARG_FILENAME, &timeout_text,
         "With --nb: time limit of the reply, in transport units (default 180)", "UNITS"},
        {"dry-run", 'n', 0, G_OPTION_ARG_NONE, &dry_run,
         "Print the payload, decoded, instead of sending it", nullptr},
        kOptionEnd,
    };
    Parser p("serv-info", "update|delete NAME", "Updates or deletes the service information NAME.",
             "Without --wait or --nb the request goes to the no-reply destination and\n"
             "the result says whether it was sent. --wait uses callhome_update_serv_info or\n"
             "callhome_delete_serv_info with a reply buffer (library session); --nb\n"
             "uses the _nb form on the command's own session, then receives the reply\n"
             "bearing the request's token and parses it with\n"
             "callhome_parse_serv_info_reply_payload. Pairs go only with update. NAME is\n"
             "cut to the 254 characters of its field (with a warning).");
    p.add(entries);
    if (auto rc = p.parse(argc, argv, 2, 2)) {
        return *rc;
    }
    const std::string action = p.args()[0];
    const char *name = p.args()[1];
    if (auto rc = check_actions(action, wait, nb, pairs)) {
        return *rc;
    }
    std::optional<uint32_t> timeout = parse_units(timeout_text, CALLHOME_RECV_TIMEOUT, true);
    if (!timeout) {
        return usage("serv-info",
                     std::string("--timeout \"") + timeout_text + "\" is not a number of units");
    }
    warn_if_cut("the service information name", name, callhome::protocol::kServNameMax);
    callhome_serv_info *info = nullptr;
    if (action == "update" && (info = build_update(name, pairs)) == nullptr) {
        return kUsage;
    }
    const int rc =
        send_request({info, name, dry_run != FALSE, wait != FALSE, nb != FALSE, *timeout});
    callhome_free_serv_info(info);
    return rc;
}

} // namespace callhome_cli
