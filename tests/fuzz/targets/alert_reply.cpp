// The status-reply handling of call_home_alert with a reply buffer (variant
// bit 0 clear) and of callhome_alert_info_send with a record of its own
// (variant bit 0 set), the fuzz input being the service's reply; see
// reply_harness.h for the input layout.
//
// The caller's callhome_reply is an exact-size heap block, so a write past
// it is caught; the reply's payload is an exact-size copy, so a read past it
// is caught.
#include <stdlib.h>

#include "callhome.h"
#include "reply_harness.h"

using namespace callhome_fuzz;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const ScriptedReply r = script_reply(data, size, CALLHOME_OPC_ALERT);
    auto *reply = static_cast<callhome_reply *>(malloc(sizeof(callhome_reply)));
    memset(reply, 0xA5, sizeof *reply);

    if ((r.variant & 1) == 0) {
        call_home_alert(r.handle, "FUZZ_ALERT", "fuzzer", "a reply from the input", reply);
    } else {
        callhome_info *info = callhome_info_initialize("FUZZ_RECORD");
        fru_info *fru = fru_info_initialize();
        fru_add_info(fru, "slot", "3");
        callhome_add_fru_info(info, fru);
        callhome_add_info(info, "detail", "value");
        callhome_alert_info_send(r.handle, info, reply);
        callhome_info_free(info);
    }

    check_one_request(CALLHOME_OPC_ALERT);
    check_status_reply(expected_status_reply(r), reply->status, reply->text);
    check_transport_after(r);
    free(reply);
    return 0;
}
