// The reply handling of call_home_send_client_msg, the fuzz input being the
// service's reply (see reply_harness.h for the layout); variant bit 0 makes
// the caller's allocator fail.
//
// A reply is trusted only when it holds the status, the length N and N bytes
// of answer data: then the allocator is called once with N and the data is
// handed over with the service's status (1 when the allocator fails). Any
// other reply gives 14 with 0 and null, without calling the allocator. The
// relay ignores the release of its sent request, so a failure there changes
// nothing. Answer buffers are exact-size heap blocks, so a write past N is
// caught.
#include <stdlib.h>

#include "callhome.h"
#include "reply_harness.h"

using namespace callhome_fuzz;

namespace {

bool allocator_fails = false;
int allocator_calls = 0;
uint32_t allocator_size = 0;

void *allocate(uint32_t n)
{
    ++allocator_calls;
    allocator_size = n;
    return allocator_fails ? nullptr : malloc(n == 0 ? 1 : n);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const ScriptedReply r = script_reply(data, size, 0);
    allocator_fails = (r.variant & 1) != 0;
    allocator_calls = 0;

    static const uint8_t kBody[] = {'x', 'y', 'z'};
    const call_home_client_msg msg = {"ab", "c", kBody, sizeof kBody};
    void *const unwritten = &allocator_calls;
    void *answer = unwritten;
    uint32_t answer_len = 0xDEADBEEFu;
    const int result = call_home_send_client_msg(r.handle, &msg, &answer, &answer_len, allocate);

    check_one_request(CALLHOME_OPC_CLIENT_MSG);
    const uint32_t n = r.seen_size() >= 8 ? be32(r.payload + 4) : 0;
    const bool trusted = r.seen_payload() != nullptr && r.size >= 8 && n <= r.size - 8;
    if (!trusted) {
        FUZZ_CHECK(result == CALL_HOME_CLIENT_ERR_IPC_CONNECT, "result %d for an untrusted reply",
                   result);
        FUZZ_CHECK(allocator_calls == 0, "allocator called for an untrusted reply");
        FUZZ_CHECK(answer == nullptr && answer_len == 0, "out-parameters not 0 and null");
    } else {
        FUZZ_CHECK(allocator_calls == 1 && allocator_size == n, "allocator called %d times with %u",
                   allocator_calls, allocator_size);
        if (allocator_fails) {
            FUZZ_CHECK(result == CALL_HOME_CLIENT_ERR_NO_MEMORY, "result %d, allocator failed",
                       result);
            FUZZ_CHECK(answer == nullptr && answer_len == 0, "out-parameters not 0 and null");
        } else {
            const auto status = static_cast<int>(be32(r.payload));
            FUZZ_CHECK(result == status, "result %d, service status %d", result, status);
            FUZZ_CHECK(answer != nullptr && answer != unwritten, "no answer buffer");
            FUZZ_CHECK(answer_len == n, "length %u, expected %u", answer_len, n);
            FUZZ_CHECK(n == 0 || memcmp(answer, r.payload + 8, n) == 0, "answer data differs");
            free(answer);
        }
    }
    check_transport_after(r);
    return 0;
}
