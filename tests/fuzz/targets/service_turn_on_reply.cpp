// The reply handling of call_home_service_turn_on, the fuzz input being the
// service's reply (see reply_harness.h for the layout). A reply with at
// least the 4 status bytes gives the service's status; a shorter one, or one
// without payload, gives 14. The request is empty.
#include "callhome.h"
#include "reply_harness.h"

using namespace callhome_fuzz;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const ScriptedReply r = script_reply(data, size, 0);
    const int result = call_home_service_turn_on(r.handle);

    check_one_request(CALLHOME_OPC_SERVICE_TURN_ON);
    const int expected = r.seen_payload() != nullptr && r.size >= 4
                             ? static_cast<int>(be32(r.payload))
                             : CALL_HOME_CLIENT_ERR_IPC_CONNECT;
    FUZZ_CHECK(result == expected, "result %d, expected %d", result, expected);
    check_transport_after(r);
    return 0;
}
