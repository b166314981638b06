// Operator messages for the result codes of the client relay and the service
// enable. The service reports the same numbering, so these texts are shown
// for its statuses as well as for the library's own codes 1, 2 and 14.
#include <stdint.h>

#include "callhome.h"

namespace callhome {
namespace {

// The messages in result-code order, each ended by its NUL, as one block of
// text: a table of pointers would cost the library a relocation per entry
// (and a page of writable data to hold them); offsets into the block cost
// none.
constexpr char kClientText[] =
    /* CALL_HOME_CLIENT_OK */
    "\0"
    /* CALL_HOME_CLIENT_ERR_NO_MEMORY */
    "Call Home insufficient memory\0"
    /* CALL_HOME_CLIENT_ERR_INVALID_PARAM */
    "Call Home get invalid input parameter\0"
    /* CALL_HOME_CLIENT_ERR_FEATURE_DISABLED */
    "The action failed because call home feature is disabled. Please retry after manually "
    "enabling call-home feature with \"service call-home\" under config mode.\0"
    /* CALL_HOME_CLIENT_ERR_NO_CONTACT_EMAIL */
    "The action failed because call home contact email address is not set. Please retry after "
    "manually set contact email address using \"contact-email-addr <email address>\".\0"
    /* CALL_HOME_CLIENT_ERR_NO_HTTP_DEST */
    "The action failed because vantic profile does not have http destination configured. "
    "Please retry after manually configuring http destination address in vantic profile with "
    "\"destination address http <http address>\" under the vantic profile mode.\0"
    /* CALL_HOME_CLIENT_ERR_ACTIVE_USER_PROFILE */
    "The command failed to enable tellmark due to existing active user profile. If you are "
    "using a user profile other than \"OrvexTAC-1\" profile to send data to Tellmark server in "
    "Orvex, please enter \"reporting vantic-data\" under profile mode to configure that profile "
    "for vantic. For more details about Tellmark, please check "
    "https://www.example.com/tellmark.\0"
    /* CALL_HOME_CLIENT_ERR_GET_HTTP_DEST */
    "Fail to get vantic profile http destination.\0"
    /* CALL_HOME_CLIENT_ERR_BUILD_HTTP_MSG */
    "Fail to build Call Home HTTP message\0"
    /* CALL_HOME_CLIENT_ERR_SEND_HTTP_MSG */
    "Fail to send out Call Home HTTP message\0"
    /* CALL_HOME_CLIENT_ERR_PARSE_RESPONSE */
    "Fail to parse response data from Tellmark server\0"
    /* CALL_HOME_CLIENT_ERR_PROCESS_REQUEST */
    "Tellmark failed to process the request.\0"
    /* CALL_HOME_CLIENT_ERR_TRANSPORT_DISABLED */
    "The action failed because vantic transport is disabled in call-home. Please retry after "
    "manually enabling vantic transport with command \"reporting vantic-data\" under the "
    "profile you want to send out Vantic data, and also make sure the profile is active.\0"
    /* CALL_HOME_CLIENT_ERR_CONFIG_NOT_READY */
    "System configuration is not ready\0"
    /* CALL_HOME_CLIENT_ERR_IPC_CONNECT */
    "fail to establish IPC connect with call-home";

constexpr uint32_t kClientMessageCount = CALL_HOME_CLIENT_ERR_IPC_CONNECT + 1;

// Where each code's message begins in the block, worked out by the compiler.
struct MessageOffsets {
    uint16_t at[kClientMessageCount];
};

constexpr MessageOffsets message_offsets()
{
    MessageOffsets offsets{};
    uint32_t code = 0;
    for (uint32_t i = 0; i + 1 < sizeof kClientText && code + 1 < kClientMessageCount; ++i) {
        if (kClientText[i] == '\0') {
            offsets.at[++code] = static_cast<uint16_t>(i + 1);
        }
    }
    return offsets;
}

constexpr uint32_t message_count()
{
    uint32_t ends = 0; // the NUL of every message, the last one's from the literal
    for (char c : kClientText) {
        ends += c == '\0' ? 1 : 0;
    }
    return ends;
}

static_assert(message_count() == kClientMessageCount, "one message per result code");
static_assert(sizeof kClientText <= UINT16_MAX, "offsets fit 16 bits");
constexpr MessageOffsets kClientOffsets = message_offsets();

constexpr const char *kUnknownClientCode = "Unknown return type";

// Compared unsigned, so every negative code falls outside the table.
constexpr const char *client_message(int code)
{
    const auto index = static_cast<uint32_t>(code);
    return index < kClientMessageCount ? kClientText + kClientOffsets.at[index]
                                       : kUnknownClientCode;
}

static_assert(client_message(-1) == kUnknownClientCode);
static_assert(client_message(CALL_HOME_CLIENT_OK)[0] == '\0');

} // namespace
} // namespace callhome

extern "C" {

const char *call_home_client_get_error_string(int code) { return callhome::client_message(code); }

} // extern "C"
