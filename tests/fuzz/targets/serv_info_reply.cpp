// The status-reply handling of the service-information operations, the fuzz
// input being the service's reply (see reply_harness.h for the layout).
// Variant bits 0-1 choose the operation:
//   0  send_serv_info_vesk with the update opcode
//   1  send_serv_info_vesk with the delete opcode
//   2  callhome_update_serv_info
//   3  callhome_delete_serv_info
// send_serv_info_vesk gives -1 when the exchange failed or the reply holds no
// status, and otherwise the result of releasing the reply.
#include <stdlib.h>

#include <glib.h>

#include "callhome.h"
#include "reply_harness.h"

using namespace callhome_fuzz;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const ScriptedReply r = script_reply(data, size, 0);
    auto *reply = static_cast<callhome_reply *>(malloc(sizeof(callhome_reply)));
    memset(reply, 0xA5, sizeof *reply);
    const ExpectedStatusReply expected = expected_status_reply(r);

    uint32_t opcode = CALLHOME_OPC_SERV_INFO_UPDATE;
    switch (r.variant & 3) {
    case 0:
    case 1: {
        static const uint8_t kPayload[] = {'n', 0, 0, 0, 0, 0};
        opcode =
            (r.variant & 3) == 0 ? CALLHOME_OPC_SERV_INFO_UPDATE : CALLHOME_OPC_SERV_INFO_DELETE;
        const int32_t result =
            send_serv_info_vesk(r.handle, kPayload, sizeof kPayload, opcode, reply);
        const int32_t expected_result =
            expected.service_answered ? (r.reply_release_fails ? -1 : 0) : -1;
        FUZZ_CHECK(result == expected_result, "result %d, expected %d", result, expected_result);
        break;
    }
    case 2: {
        callhome_serv_info *info = callhome_serv_info_initialize("fuzz service");
        callhome_add_serv_info_nv_pair(info, "k", "v");
        callhome_update_serv_info(r.handle, info, reply);
        callhome_free_serv_info(info);
        break;
    }
    default:
        opcode = CALLHOME_OPC_SERV_INFO_DELETE;
        callhome_delete_serv_info(r.handle, "fuzz service", reply);
        break;
    }

    check_one_request(opcode);
    check_status_reply(expected, reply->status, reply->text);
    check_transport_after(r);
    free(reply);
    return 0;
}
