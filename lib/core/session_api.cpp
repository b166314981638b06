// Exported session-level operations.
#include "callhome.h"
#include "protocol/callhome_protocol.h"
#include "session.h"

namespace callhome {
namespace {

int32_t clear_config(int32_t handle)
{
    static constexpr uint8_t kZeroWord[protocol::kClearConfigPayloadSize] = {};
    return callhome_send_noreply(handle, kZeroWord, sizeof kZeroWord, CALLHOME_OPC_CLEAR_CONFIG);
}

// Payloads are written byte by byte in big-endian order, so there is nothing
// left to convert; kept for callers that still call it.
void byteorder_convert() {}

} // namespace
} // namespace callhome

extern "C" {

int32_t callhome_clear_config(int32_t handle) { return callhome::clear_config(handle); }

void callhome_cmi_data_byteorder_convert(void) { callhome::byteorder_convert(); }

} // extern "C"
