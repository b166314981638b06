// Builds records from arbitrary input, encodes them with the library and
// decodes the payloads with the tests' own decoder (payload_decoder.h),
// comparing fields, order, counts and lengths with a model kept alongside.
//
// Input layout (see ByteSource for how texts are read): the alert's name,
// the service information's name, the arguments of the fixed-form payloads
// (see FixedArgs), then a stream of operations, one byte each followed by
// its arguments:
//   0  add a detail to the alert record
//   1  add a detail with a missing name or value (stores nothing)
//   2  make a FRU holder
//   3  add a pair to a holder, attached or not
//   4  attach a holder to the record
//   5  encode the alert record now and check it
//   6  append a pair to the service information
//   7  append a pair with a missing name or value (stores nothing)
// At the end every holder still unattached is attached (the interface has
// no release for one that never is), both records are encoded and checked,
// and the fixed-form payloads built from the same texts are checked too:
// call_home_alert, the syslog alert, the alert-group type, the service
// information through the _nb forms, and the client message request.
#include <stdlib.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <glib.h>

#include "callhome.h"
#include "fuzz_check.h"
#include "payload_decoder.h"
#include "vesk_test.h"

using namespace callhome_fuzz;

namespace {

constexpr int32_t kHandle = 9;

std::string cut(const std::string &s, size_t max_chars)
{
    return s.substr(0, std::min(s.size(), max_chars));
}

size_t list_size(const Pairs &pairs)
{
    size_t n = 4;
    for (const auto &p : pairs) {
        n += p.first.size() + p.second.size() + 2;
    }
    return n;
}

void check_pairs(const Pairs &expected, const Pairs &actual, const char *what)
{
    FUZZ_CHECK(expected.size() == actual.size(), "%s: %zu pairs, expected %zu", what, actual.size(),
               expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        FUZZ_CHECK(expected[i] == actual[i], "%s: pair %zu differs", what, i);
    }
}

// The pairs of a GList of callhome_nv_pair, from its front.
Pairs pairs_of(GList *list)
{
    Pairs out;
    for (GList *l = list; l != nullptr; l = l->next) {
        const auto *p = static_cast<const callhome_nv_pair *>(l->data);
        FUZZ_CHECK(p != nullptr && p->name != nullptr && p->value != nullptr,
                   "a stored pair without its texts");
        out.emplace_back(p->name, p->value);
    }
    return out;
}

struct Holder {
    fru_info *fru = nullptr;
    Pairs pairs; // front first, as the holder's list runs
    bool attached = false;
};

struct AlertModel {
    std::string name;
    Pairs details;                // front first
    std::vector<size_t> attached; // holder indices, front first
};

// Texts for the "missing argument" operations: which of name and value is
// left out.
const char *maybe(const std::string &s, bool missing) { return missing ? nullptr : s.c_str(); }

void check_alert_payload(const uint8_t *buf, uint32_t len, const AlertModel &model,
                         const std::vector<Holder> &holders)
{
    size_t expected_len = 64 + 4 + list_size(model.details);
    for (size_t h : model.attached) {
        expected_len += list_size(holders[h].pairs);
    }
    FUZZ_CHECK(len == expected_len, "alert payload of %u bytes, expected %zu", len, expected_len);
    const auto decoded = decode_alert(buf, len);
    FUZZ_CHECK(decoded.has_value(), "alert payload does not decode");
    FUZZ_CHECK(decoded->name == cut(model.name, 63), "alert name differs");
    FUZZ_CHECK(decoded->frus.size() == model.attached.size(), "%zu FRU lists, expected %zu",
               decoded->frus.size(), model.attached.size());
    for (size_t i = 0; i < model.attached.size(); ++i) {
        check_pairs(holders[model.attached[i]].pairs, decoded->frus[i], "FRU list");
    }
    check_pairs(model.details, decoded->details, "details");
}

void encode_and_check_alert(const callhome_info *info, const AlertModel &model,
                            const std::vector<Holder> &holders)
{
    uint8_t *buf = nullptr;
    uint32_t len = 0;
    uint8_t *end = callhome_info_build_vesk(info, &buf, &len);
    FUZZ_CHECK(buf != nullptr && end == buf + len, "end pointer is not payload plus length");
    check_alert_payload(buf, len, model, holders);
    g_free(buf);

    // The record is only read: its lists are as the model says.
    check_pairs(model.details, pairs_of(info->info_list), "record details");
    size_t i = 0;
    for (GList *l = info->fru_list; l != nullptr; l = l->next, ++i) {
        FUZZ_CHECK(i < model.attached.size(), "more holders attached than made");
        FUZZ_CHECK(l->data == holders[model.attached[i]].fru, "holder %zu is not the one attached",
                   i);
    }
    FUZZ_CHECK(i == model.attached.size(), "%zu holders attached, expected %zu", i,
               model.attached.size());
}

// The payload of the one send recorded since the last reset.
std::vector<uint8_t> only_sent_payload(uint32_t opcode)
{
    FUZZ_CHECK(vesk_test_count(VESK_TEST_SEND) == 1, "%zu sends", vesk_test_count(VESK_TEST_SEND));
    for (size_t i = 0; i < vesk_test_call_count(); ++i) {
        const vesk_test_call *c = vesk_test_call_at(i);
        if (c->kind == VESK_TEST_SEND) {
            FUZZ_CHECK(c->opcode == opcode, "opcode 0x%X, expected 0x%X", c->opcode, opcode);
            FUZZ_CHECK(c->payload != nullptr, "sent without payload");
            return std::vector<uint8_t>(c->payload, c->payload + c->len);
        }
    }
    return {};
}

// The arguments of the payloads whose layout is fixed by their operation.
struct FixedArgs {
    std::string process_name, desc;
    int32_t level = 0;
    std::string facility;
    uint32_t type = 0;
    bool no_group_name = false;
    std::string group_name;
    std::string text1, text2, body;

    explicit FixedArgs(ByteSource &in)
    {
        process_name = in.text();
        desc = in.text();
        level = static_cast<int32_t>(in.u32());
        facility = in.text();
        type = in.u32();
        no_group_name = (in.u8() & 1) != 0;
        group_name = in.text();
        text1 = in.text();
        text2 = in.text();
        body = in.text();
    }
};

void check_fixed_forms(const FixedArgs &a, const std::string &alert_name,
                       const std::string &serv_name, const callhome_serv_info *serv,
                       const Pairs &serv_pairs)
{
    const std::string &process_name = a.process_name;
    const std::string &desc = a.desc;

    // call_home_alert_build_vesk and what call_home_alert sends.
    Pairs alert_details = {{"mesg_desc", desc}, {"process_name", process_name}};
    uint8_t *buf = nullptr;
    uint32_t len = 0;
    call_home_alert_build_vesk(alert_name.c_str(), process_name.c_str(), desc.c_str(), &buf, &len);
    FUZZ_CHECK(len == 97 + desc.size() + process_name.size(), "built alert of %u bytes", len);
    auto alert = decode_alert(buf, len);
    FUZZ_CHECK(alert && alert->name == cut(alert_name, 63) && alert->frus.empty(),
               "built alert differs");
    check_pairs(alert_details, alert->details, "built alert");
    g_free(buf);

    vesk_test_reset();
    call_home_alert(kHandle, alert_name.c_str(), process_name.c_str(), desc.c_str(), nullptr);
    const auto sent_alert = only_sent_payload(CALLHOME_OPC_ALERT);
    alert = decode_alert(sent_alert.data(), sent_alert.size());
    FUZZ_CHECK(alert && alert->name == cut(alert_name, 63) && alert->frus.empty(),
               "sent alert differs");
    check_pairs(alert_details, alert->details, "sent alert");

    // Syslog alert: the level text is 7 - level in 32-bit two's complement.
    const int32_t level = a.level;
    const std::string &facility = a.facility;
    vesk_test_reset();
    callhome_syslog_alert(kHandle, facility.c_str(), level, desc.c_str());
    const auto sent_syslog = only_sent_payload(CALLHOME_OPC_SYSLOG_ALERT);
    const std::string level_text =
        std::to_string(static_cast<int32_t>(7u - static_cast<uint32_t>(level)));
    FUZZ_CHECK(sent_syslog.size() == 114 + desc.size() + facility.size() + level_text.size(),
               "syslog alert of %zu bytes", sent_syslog.size());
    const auto syslog = decode_alert(sent_syslog.data(), sent_syslog.size());
    FUZZ_CHECK(syslog && syslog->name == "SYSLOG_ALERT" && syslog->frus.empty(),
               "syslog alert differs");
    check_pairs({{"mesg_desc", desc}, {"syslog_facility", facility}, {"syslog_level", level_text}},
                syslog->details, "syslog alert");

    // Alert-group type: 260 bytes whatever the name; longer names are cut.
    const uint32_t type = a.type;
    const bool no_group_name = a.no_group_name;
    const std::string &group_name = a.group_name;
    buf = nullptr;
    len = 0;
    callhome_alert_group_type_build_vesk(type, no_group_name ? nullptr : group_name.c_str(), &buf,
                                         &len);
    const auto group = decode_alert_group(buf, len);
    FUZZ_CHECK(group.has_value(), "alert-group payload of %u bytes does not decode", len);
    FUZZ_CHECK(group->type == type, "type 0x%X, expected 0x%X", group->type, type);
    FUZZ_CHECK(group->name == (no_group_name ? std::string() : cut(group_name, 255)),
               "alert-group name differs");
    FUZZ_CHECK(group->zero_after_name, "alert-group name field not zero after the name");
    g_free(buf);

    // Service information through the forms that only send.
    vesk_test_reset();
    callhome_update_serv_info_nb(kHandle, serv, nullptr);
    const auto sent_update = only_sent_payload(CALLHOME_OPC_SERV_INFO_UPDATE);
    const auto update = decode_serv_info(sent_update.data(), sent_update.size());
    FUZZ_CHECK(update && update->name == cut(serv_name, 254), "sent update differs");
    check_pairs(serv_pairs, update->pairs, "sent update");

    vesk_test_reset();
    callhome_delete_serv_info_nb(kHandle, serv_name.c_str(), nullptr);
    const auto sent_delete = only_sent_payload(CALLHOME_OPC_SERV_INFO_DELETE);
    const auto deleted = decode_serv_info_delete(sent_delete.data(), sent_delete.size());
    FUZZ_CHECK(deleted && *deleted == cut(serv_name, 254), "sent deletion differs");

    // Client message request. The exchange fails at the receive (the test
    // transport's default), after the request went out.
    const std::string &text1 = a.text1;
    const std::string &text2 = a.text2;
    const std::string &body = a.body;
    const call_home_client_msg msg = {text1.c_str(), text2.c_str(),
                                      reinterpret_cast<const uint8_t *>(body.data()),
                                      static_cast<uint32_t>(body.size())};
    void *data_out = nullptr;
    uint32_t len_out = 0;
    vesk_test_reset();
    const int result = call_home_send_client_msg(kHandle, &msg, &data_out, &len_out,
                                                 [](uint32_t n) -> void * { return malloc(n); });
    if (text2.empty() || body.empty()) {
        FUZZ_CHECK(result == CALL_HOME_CLIENT_ERR_INVALID_PARAM, "result %d for bad arguments",
                   result);
        FUZZ_CHECK(vesk_test_count(VESK_TEST_SEND) == 0, "bad arguments were sent");
        return;
    }
    FUZZ_CHECK(result == CALL_HOME_CLIENT_ERR_IPC_CONNECT, "result %d after a failed receive",
               result);
    const auto sent_msg = only_sent_payload(CALLHOME_OPC_CLIENT_MSG);
    FUZZ_CHECK(sent_msg.size() == body.size() + text1.size() + text2.size() + 28,
               "client message of %zu bytes", sent_msg.size());
    const auto client = decode_client_msg(sent_msg.data(), sent_msg.size());
    FUZZ_CHECK(client.has_value(), "client message does not decode");
    FUZZ_CHECK(client->text1 == text1 && client->text2 == text2 && client->third == "obsolete",
               "client message texts differ");
    FUZZ_CHECK(client->body == std::vector<uint8_t>(body.begin(), body.end()),
               "client message body differs");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    ByteSource in(data, size);
    vesk_test_reset();

    AlertModel model;
    model.name = in.text();
    const std::string serv_name = in.text();
    const FixedArgs fixed(in);
    callhome_info *info = callhome_info_initialize(model.name.c_str());
    callhome_serv_info *serv = callhome_serv_info_initialize(serv_name.c_str());
    FUZZ_CHECK(serv->name != nullptr && serv_name == serv->name,
               "service information keeps a different name");
    Pairs serv_pairs;
    std::vector<Holder> holders;

    for (int op_count = 0; op_count < 64 && !in.empty(); ++op_count) {
        const uint8_t op = in.u8();
        switch (op % 8) {
        case 0: {
            const std::string name = in.text(), value = in.text();
            GList *front = callhome_add_info(info, name.c_str(), value.c_str());
            model.details.insert(model.details.begin(), {name, value});
            FUZZ_CHECK(front == info->info_list, "returned front is not the record's");
            break;
        }
        case 1: {
            const std::string name = in.text(), value = in.text();
            const bool name_missing = (op & 0x08) != 0;
            GList *before = info->info_list;
            GList *front =
                callhome_add_info(info, maybe(name, name_missing), maybe(value, !name_missing));
            FUZZ_CHECK(front == before && info->info_list == before,
                       "a pair with a missing text was stored");
            break;
        }
        case 2:
            if (holders.size() < 16) {
                holders.push_back({fru_info_initialize(), {}, false});
            }
            break;
        case 3: {
            const uint8_t which = in.u8();
            const std::string name = in.text(), value = in.text();
            if (holders.empty()) {
                break;
            }
            Holder &h = holders[which % holders.size()];
            GList *front = fru_add_info(h.fru, name.c_str(), value.c_str());
            h.pairs.insert(h.pairs.begin(), {name, value});
            FUZZ_CHECK(front == h.fru->nv_list, "returned front is not the holder's");
            break;
        }
        case 4: {
            const uint8_t which = in.u8();
            if (holders.empty() || holders[which % holders.size()].attached) {
                break;
            }
            const size_t index = which % holders.size();
            GList *front = callhome_add_fru_info(info, holders[index].fru);
            holders[index].attached = true;
            model.attached.insert(model.attached.begin(), index);
            FUZZ_CHECK(front == info->fru_list, "returned front is not the record's");
            break;
        }
        case 5: encode_and_check_alert(info, model, holders); break;
        case 6: {
            const std::string name = in.text(), value = in.text();
            GList *head = callhome_add_serv_info_nv_pair(serv, name.c_str(), value.c_str());
            serv_pairs.emplace_back(name, value);
            FUZZ_CHECK(head == serv->nv_list, "returned head is not the record's");
            break;
        }
        default: {
            const std::string name = in.text(), value = in.text();
            const bool name_missing = (op & 0x08) != 0;
            GList *before = serv->nv_list;
            GList *head = callhome_add_serv_info_nv_pair(serv, maybe(name, name_missing),
                                                         maybe(value, !name_missing));
            FUZZ_CHECK(head == before && g_list_length(serv->nv_list) == serv_pairs.size(),
                       "a pair with a missing text was stored");
            break;
        }
        }
    }

    for (size_t i = 0; i < holders.size(); ++i) {
        if (!holders[i].attached) {
            callhome_add_fru_info(info, holders[i].fru);
            holders[i].attached = true;
            model.attached.insert(model.attached.begin(), i);
        }
    }
    encode_and_check_alert(info, model, holders);

    uint8_t *buf = nullptr;
    uint32_t len = 0;
    uint8_t *end = callhome_serv_info_build_vesk(serv, &buf, &len);
    FUZZ_CHECK(buf != nullptr && end == buf + len, "end pointer is not payload plus length");
    FUZZ_CHECK(len == 255 + list_size(serv_pairs), "service information of %u bytes", len);
    const auto decoded = decode_serv_info(buf, len);
    FUZZ_CHECK(decoded && decoded->name == cut(serv_name, 254), "service information differs");
    check_pairs(serv_pairs, decoded->pairs, "service information");
    check_pairs(serv_pairs, pairs_of(serv->nv_list), "record pairs");
    g_free(buf);

    check_fixed_forms(fixed, model.name, serv_name, serv, serv_pairs);

    callhome_info_free(info);
    callhome_free_serv_info(serv);
    vesk_test_reset();
    return 0;
}
