// Instructions of every exported operation, for callgrind: each operation
// runs a number of times over a transport that answers at once and
// allocates nothing (transport/vesk-quiet/include/quiet_transport.h), with collection on
// around the call alone (its setup and the release of what it leaves run
// uncounted). After each operation the counts are dumped under its name;
// ./scripts/bench divides them by the number of calls and takes out what
// the transport stand-in's own functions (vesk_*) cost.
//
//   valgrind --tool=callgrind --collect-atstart=no callhome_op_count [COUNT]
//
// Without valgrind it only runs the operations. For each operation it prints
// "name payload_bytes": the bytes it encodes (0: none), so that the script
// can put the copy floor of that many bytes beside it.
#include <valgrind/callgrind.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <glib.h>

#include "callhome.h"
#include "callhome_protocol.h"
#include "operation_fixtures.h"
#include "quiet_transport.h"

namespace alloc = callhome_alloc;

namespace {

using namespace callhome_alloc;

// The service information counted here (the figures in the README are of it).
callhome_serv_info *counted_serv_info() { return two_pair_serv_info("model", "X-100"); }

// Puts a finished alert in c.info before collection starts, so that building the record is not
// charged to the encode, send or free being measured. c keeps the record until release().
void alert_record(Ctx &c)
{
    c.info = full_alert();
    status_reply(c);
}
void serv_info_record(Ctx &c)
{
    c.serv = counted_serv_info();
    status_reply(c);
}
// Encodes during setup, so the send_serv_info_vesk cases count the sending alone. Record and
// buffer both stay in c for release().
void serv_info_payload(Ctx &c)
{
    serv_info_record(c);
    callhome_serv_info_build_vesk(c.serv, &c.buf, &c.len);
}
void privacy_note(Ctx &c)
{
    alloc::quiet_transport_make_received(&c.msg, CALLHOME_OPC_PRIVACY_NOTIFY, kPrivacyNote,
                                         sizeof kPrivacyNote);
}

// Releases whatever the operation left.
void release(Ctx &c)
{
    // Runs after every case, including those that leave these fields null, so the free functions
    // here must accept null.
    callhome_info_free(c.info);
    // Still set after fru_info_initialize and fru_add_info. The callhome_add_fru_info case clears
    // it, because by then the record owns it and a second release would free it twice.
    if (c.fru != nullptr) {
        // Never attached: attach it to a throwaway record to release it.
        callhome_info *holder = callhome_info_initialize("x");
        callhome_add_fru_info(holder, c.fru);
        callhome_info_free(holder);
    }
    callhome_free_serv_info(c.serv);
    g_free(c.buf);
    g_free(c.parsed);
    g_free(c.data);
    // Blanks the pointers just freed. A setup that does not overwrite them would otherwise leave
    // them for the next release() to free again.
    c = Ctx{};
}

// One row of the table main() walks: setup runs uncounted, op runs between the toggles, and
// payload is called after the operation's counts are dumped. The members are plain function
// pointers, so lambdas in the table cannot capture; whatever passes between setup and op travels
// in Ctx.
struct OpCase {
    const char *name;
    void (*setup)(Ctx &);
    void (*op)(Ctx &);
    // The payload the operation encodes: 0 none, else a function giving it.
    uint32_t (*payload)();
};

// Encodes a fresh record from the same fixture that alert_record uses, so the floor follows the
// fixture when it changes instead of relying on a number kept by hand.
uint32_t full_alert_len()
{
    callhome_info *info = full_alert();
    const uint32_t len = encoded_len_of(info);
    callhome_info_free(info);
    return len;
}
uint32_t serv_info_len()
{
    callhome_serv_info *serv = counted_serv_info();
    const uint32_t len = encoded_len_of(serv);
    callhome_free_serv_info(serv);
    return len;
}
// callhome_syslog_alert gets only its arguments, no record, so this length fits only as long as
// syslog_record() encodes to the same size as those arguments do.
uint32_t syslog_len()
{
    callhome_info *info = syslog_record();
    const uint32_t len = encoded_len_of(info);
    callhome_info_free(info);
    return len;
}
uint32_t deletion_len() { return callhome::protocol::kServDeletePayloadSize; }
uint32_t alert_group_len() { return callhome::protocol::kAgTypePayloadSize; }

// The name is more than a label: it titles the callgrind dump, is the first column printed, and
// decides by containing "build_vesk" how the floor treats g_free. Renaming a row can therefore
// change its floor.
const OpCase kOps[] = {
    {"callhome_clear_config", nothing, [](Ctx &) { (void)callhome_clear_config(-1); }, nullptr},
    {"callhome_cmi_data_byteorder_convert", nothing,
     [](Ctx &) { callhome_cmi_data_byteorder_convert(); }, nullptr},
    {"callhome_info_initialize", nothing,
     [](Ctx &c) { c.info = callhome_info_initialize(kAlertName); }, nullptr},
    {"callhome_add_info", new_alert, [](Ctx &c) { (void)callhome_add_info(c.info, "slot", "3"); },
     nullptr},
    {"fru_info_initialize", nothing, [](Ctx &c) { c.fru = fru_info_initialize(); }, nullptr},
    {"fru_add_info", new_fru, [](Ctx &c) { (void)fru_add_info(c.fru, "serial", "FOX1234"); },
     nullptr},
    {"callhome_add_fru_info", alert_and_fru,
     [](Ctx &c) {
         (void)callhome_add_fru_info(c.info, c.fru);
         c.fru = nullptr;
     },
     nullptr},
    {"callhome_info_build_vesk", alert_record,
     [](Ctx &c) { (void)callhome_info_build_vesk(c.info, &c.buf, &c.len); }, full_alert_len},
    {"callhome_info_free", alert_record,
     [](Ctx &c) {
         callhome_info_free(c.info);
         // Tells release() that the record is gone; without this it would be freed a second time.
         c.info = nullptr;
     },
     nullptr},
    {"callhome_alert_info_send (reply)", alert_record,
     [](Ctx &c) { callhome_alert_info_send(-1, c.info, &c.reply); }, full_alert_len},
    {"callhome_alert_info_send (no reply)", alert_record,
     [](Ctx &c) { callhome_alert_info_send(-1, c.info, nullptr); }, full_alert_len},
    {"call_home_alert (reply)", status_reply,
     [](Ctx &c) { call_home_alert(-1, kAlertName, kProcessName, kMesgDesc, &c.reply); },
     short_alert_len},
    {"call_home_alert (no reply)", status_reply,
     [](Ctx &) { call_home_alert(-1, kAlertName, kProcessName, kMesgDesc, nullptr); },
     short_alert_len},
    {"call_home_alert_build_vesk", nothing,
     [](Ctx &c) {
         call_home_alert_build_vesk(kAlertName, kProcessName, kMesgDesc, &c.buf, &c.len);
     },
     short_alert_len},
    {"callhome_syslog_alert", nothing,
     [](Ctx &) { (void)callhome_syslog_alert(kCallerHandle, "kern", 3, kMesgDesc); }, syslog_len},
    {"callhome_alert_request_reply", alert_record,
     [](Ctx &c) {
         vesk_msg request{};
         alloc::quiet_transport_make_received(&request, 0x900, nullptr, 0);
         (void)callhome_alert_request_reply(kCallerHandle, &request, c.info);
     },
     full_alert_len},
    {"callhome_serv_info_initialize", nothing,
     [](Ctx &c) { c.serv = callhome_serv_info_initialize(kServName); }, nullptr},
    {"callhome_add_serv_info_nv_pair", new_serv_info,
     [](Ctx &c) { (void)callhome_add_serv_info_nv_pair(c.serv, "slot", "3"); }, nullptr},
    {"callhome_serv_info_build_vesk", serv_info_record,
     [](Ctx &c) { (void)callhome_serv_info_build_vesk(c.serv, &c.buf, &c.len); }, serv_info_len},
    {"callhome_free_serv_info", serv_info_record,
     [](Ctx &c) {
         callhome_free_serv_info(c.serv);
         c.serv = nullptr;
     },
     nullptr},
    {"send_serv_info_vesk (reply)", serv_info_payload,
     [](Ctx &c) {
         (void)send_serv_info_vesk(-1, c.buf, c.len, CALLHOME_OPC_SERV_INFO_UPDATE, &c.reply);
     },
     nullptr},
    {"send_serv_info_vesk (no reply)", serv_info_payload,
     [](Ctx &c) {
         (void)send_serv_info_vesk(-1, c.buf, c.len, CALLHOME_OPC_SERV_INFO_UPDATE, nullptr);
     },
     nullptr},
    {"callhome_update_serv_info (reply)", serv_info_record,
     [](Ctx &c) { callhome_update_serv_info(-1, c.serv, &c.reply); }, serv_info_len},
    {"callhome_update_serv_info_nb", serv_info_record,
     [](Ctx &c) { (void)callhome_update_serv_info_nb(kCallerHandle, c.serv, &c.msg); },
     serv_info_len},
    {"callhome_delete_serv_info (reply)", status_reply,
     [](Ctx &c) { callhome_delete_serv_info(-1, kServName, &c.reply); }, deletion_len},
    {"callhome_delete_serv_info_nb", status_reply,
     [](Ctx &c) { (void)callhome_delete_serv_info_nb(kCallerHandle, kServName, &c.msg); },
     deletion_len},
    {"callhome_parse_serv_info_reply_payload", nothing,
     [](Ctx &c) {
         (void)callhome_parse_serv_info_reply_payload(kStatusReply, sizeof kStatusReply, &c.parsed);
     },
     nullptr},
    {"callhome_alert_group_type_build_vesk", nothing,
     [](Ctx &c) { callhome_alert_group_type_build_vesk(7, "environment", &c.buf, &c.len); },
     alert_group_len},
    {"callhome_add_alert_group_type", word_reply,
     [](Ctx &c) { callhome_add_alert_group_type(-1, 7, "environment", &c.word); }, alert_group_len},
    {"callhome_delete_alert_group_type", word_reply,
     [](Ctx &c) { callhome_delete_alert_group_type(-1, 7, "environment", &c.word); },
     alert_group_len},
    {"callhome_parse_alert_group_type_reply", nothing,
     [](Ctx &c) { callhome_parse_alert_group_type_reply(kWordReply, sizeof kWordReply, &c.word); },
     nullptr},
    {"call_home_send_client_msg", relay_reply,
     [](Ctx &c) {
         // The answer lands in c.data, which release() passes to g_free, so caller_alloc has to
         // hand out memory from GLib's allocator.
         const call_home_client_msg msg = {"profile", "text", kClientBody, sizeof kClientBody};
         (void)call_home_send_client_msg(-1, &msg, &c.data, &c.data_len, caller_alloc);
     },
     nullptr},
    {"call_home_service_turn_on", word_reply, [](Ctx &) { (void)call_home_service_turn_on(-1); },
     nullptr},
    {"call_home_client_send_one_http_msg", nothing,
     [](Ctx &) { (void)call_home_client_send_one_http_msg(); }, nullptr},
    {"call_home_client_get_error_string", nothing,
     [](Ctx &) { (void)call_home_client_get_error_string(CALL_HOME_CLIENT_ERR_IPC_CONNECT); },
     nullptr},
    {"call_home_reg_cb_for_privacy", nothing,
     [](Ctx &) { (void)call_home_reg_cb_for_privacy(kCallerHandle, privacy_cb); }, nullptr},
    {"call_home_process_msg", privacy_note, [](Ctx &c) { (void)call_home_process_msg(&c.msg); },
     nullptr},
};

// The floors: `n` bytes copied into a fresh g_malloc block, and g_free
// (uncounted, as for the operations, when the block is handed out).
uint8_t g_source[4096];
// The least work that producing an n-byte payload takes: one allocation and one copy. n may be at
// most 4096, the size of g_source.
uint8_t *copy_malloc(uint32_t n)
{
    auto *dst = static_cast<uint8_t *>(g_malloc(n));
    std::memcpy(dst, g_source, n);
    // Emits no instruction, but makes the compiler assume the block is read here, so it cannot
    // drop the copy as a dead store.
    __asm__ volatile("" : : "r"(dst) : "memory");
    return dst;
}

} // namespace

int main(int argc, char **argv)
{
    // COUNT defaults to 1000. Text that is not a number parses as 0, which leaves just the
    // uncounted first run of each operation.
    const long count = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 1000;
    (void)call_home_reg_cb_for_privacy(kCallerHandle, privacy_cb);
    for (const OpCase &op : kOps) {
        // Once uncounted: the library's session opens on the first need.
        Ctx c;
        op.setup(c);
        op.op(c);
        release(c);
        for (long i = 0; i < count; ++i) {
            op.setup(c);
            // The macro flips collection rather than switching it on, so this relies on
            // --collect-atstart=no and on strict pairs. One toggle too many or too few would count
            // the setups and releases from there on and leave out the operations.
            CALLGRIND_TOGGLE_COLLECT;
            op.op(c);
            CALLGRIND_TOGGLE_COLLECT;
            release(c);
        }
        // Dumping also zeroes the counters, so each dump holds one operation's calls and nothing
        // of the one before.
        CALLGRIND_DUMP_STATS_AT(op.name);
        // Called with collection off and after the dump, so the encoding some of these functions
        // do enters neither the operation's figures nor the floor's.
        const uint32_t payload = op.payload != nullptr ? op.payload() : 0;
        std::printf("%s\t%u\n", op.name, static_cast<unsigned>(payload));
        if (payload != 0) {
            // Matches the floor to what the operation does with its buffer.
            // callhome_info_build_vesk leaves it in c.buf for the uncounted release(), so its
            // floor frees outside the toggles; callhome_alert_info_send hands no buffer back, so
            // its floor counts g_free as well.
            const bool hands_out = std::strstr(op.name, "build_vesk") != nullptr;
            g_free(copy_malloc(payload));
            for (long i = 0; i < count; ++i) {
                CALLGRIND_TOGGLE_COLLECT;
                uint8_t *block = copy_malloc(payload);
                if (!hands_out) {
                    g_free(block);
                }
                CALLGRIND_TOGGLE_COLLECT;
                if (hands_out) {
                    g_free(block);
                }
            }
            // Gives the floor a dump of its own, such as "floor callhome_info_build_vesk", that
            // can be paired with the operation by name.
            const std::string floor = std::string("floor ") + op.name;
            CALLGRIND_DUMP_STATS_AT(floor.c_str());
        }
    }
    return 0;
}
