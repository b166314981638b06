// The reply handling of callhome_add_alert_group_type (variant bit 0 clear)
// and callhome_delete_alert_group_type (bit 0 set), the fuzz input being the
// service's reply (see reply_harness.h for the layout); variant bit 1 passes
// no result word.
//
// A failed exchange gives CALLHOME_ERR_IPC, a reply without payload or with
// fewer than 4 bytes CALLHOME_ERR_BAD_REPLY, anything else the reply's first
// four bytes big-endian; a failed release of the reply changes nothing.
#include "callhome.h"
#include "reply_harness.h"

using namespace callhome_fuzz;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const ScriptedReply r = script_reply(data, size, 0);
    const bool remove = (r.variant & 1) != 0;
    const bool with_result = (r.variant & 2) == 0;
    auto *result = with_result ? new uint32_t(0x5A5A5A5Au) : nullptr;

    if (remove) {
        callhome_delete_alert_group_type(r.handle, 0x80000007u, "fuzz group", result);
    } else {
        callhome_add_alert_group_type(r.handle, 0x80000007u, "fuzz group", result);
    }

    check_one_request(remove ? CALLHOME_OPC_AG_TYPE_DELETE : CALLHOME_OPC_AG_TYPE_ADD);
    if (with_result) {
        uint32_t expected;
        if (r.sent_release_fails) {
            expected = CALLHOME_ERR_IPC;
        } else if (r.no_payload || r.size < 4) {
            expected = CALLHOME_ERR_BAD_REPLY;
        } else {
            expected = be32(r.payload);
        }
        FUZZ_CHECK(*result == expected, "result 0x%X, expected 0x%X", *result, expected);
        delete result;
    }
    check_transport_after(r);
    return 0;
}
