// The result of one of the library's request/reply exchanges, its reply (if
// any) released at once through `handle`: for tests that look only at what
// an exchange returns. Needs the static archive of the library's objects.
#pragma once

#include <stdint.h>

#include "core/session.h"

namespace callhome_test {

inline int32_t send_recv_result(int32_t handle, const void *payload, uint32_t len, uint32_t opcode)
{
    callhome::Reply reply(handle);
    return callhome::callhome_send_recv(handle, payload, len, &reply, opcode);
}

inline int32_t client_send_recv_result(int32_t handle, const void *payload, uint32_t len,
                                       uint32_t opcode)
{
    callhome::Reply reply(handle);
    return callhome::callhome_client_send_recv(payload, len, &reply, opcode);
}

} // namespace callhome_test
