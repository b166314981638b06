// Operator messages of the relay result codes, compared character by
// character, through libcallhome.so.
#include <gtest/gtest.h>

#include <climits>
#include <ostream>

#include "callhome.h"
#include "transport_fixture.h"

using namespace callhome_test;

namespace {

// One row of the table: a code and the exact text expected back for it. Rows are brace-initialised
// by position, and the first and last members are both strings, so swapping those two in a row
// would still compile and only show up as a failing comparison.
struct MessageCase {
    const char *name;
    // A plain int, so that a row can hold values that have no named constant, such as 20, -1 or
    // INT_MIN.
    int code;
    // Compared whole, with case, quotes and final full stop. Long texts are written as adjacent
    // literals that the compiler joins, so the space ending one piece is part of the expected
    // text.
    const char *message;
};
// Rows print as their names (never as raw bytes, padding included).
void PrintTo(const MessageCase &row, std::ostream *os) { *os << row.name; }

// Holds no state of its own: each row runs as a separate test, and one wrong text does not hide
// the others.
class ResultMessageTest : public ::testing::TestWithParam<MessageCase> {};

TEST_P(ResultMessageTest, IsTheFixedTextForTheCode)
{
    const MessageCase &c = GetParam();
    const char *text = call_home_client_get_error_string(c.code);
    // A null return ends the test here. The success code is held to this too: its text is empty,
    // but it must still be a real string.
    ASSERT_NE(text, nullptr);
    EXPECT_STREQ(text, c.message);
    // Compares addresses, not characters. The first pointer is still held, so a text allocated
    // afresh on each call would fail here even with equal contents.
    EXPECT_EQ(call_home_client_get_error_string(c.code), text) << "not one constant text";
}

// Expected by the five rows whose codes have no text of their own: 15, 20, INT_MAX, -1 and
// INT_MIN.
constexpr const char *kUnknown = "Unknown return type";

// The named codes come first, then values outside them on both sides. The negative rows matter
// because the code is signed: a check of the upper bound alone would let -1 through. A new code
// given the value 15 would need its own text here and another value for the first_past_the_table
// row.
INSTANTIATE_TEST_SUITE_P(
    Codes, ResultMessageTest,
    ::testing::Values(
        MessageCase{"ok_is_empty", CALL_HOME_CLIENT_OK, ""},
        MessageCase{"no_memory", CALL_HOME_CLIENT_ERR_NO_MEMORY, "Call Home insufficient memory"},
        MessageCase{"invalid_param", CALL_HOME_CLIENT_ERR_INVALID_PARAM,
                    "Call Home get invalid input parameter"},
        MessageCase{"feature_disabled", CALL_HOME_CLIENT_ERR_FEATURE_DISABLED,
                    "The action failed because call home feature is disabled. Please retry "
                    "after manually enabling call-home feature with \"service call-home\" under "
                    "config mode."},
        MessageCase{"no_contact_email", CALL_HOME_CLIENT_ERR_NO_CONTACT_EMAIL,
                    "The action failed because call home contact email address is not set. "
                    "Please retry after manually set contact email address using "
                    "\"contact-email-addr <email address>\"."},
        MessageCase{"no_http_dest", CALL_HOME_CLIENT_ERR_NO_HTTP_DEST,
                    "The action failed because vantic profile does not have http destination "
                    "configured. Please retry after manually configuring http destination "
                    "address in vantic profile with \"destination address http <http "
                    "address>\" under the vantic profile mode."},
        MessageCase{"active_user_profile", CALL_HOME_CLIENT_ERR_ACTIVE_USER_PROFILE,
                    "The command failed to enable tellmark due to existing active user "
                    "profile. If you are using a user profile other than \"OrvexTAC-1\" "
                    "profile to send data to Tellmark server in Orvex, please enter "
                    "\"reporting vantic-data\" under profile mode to configure that profile "
                    "for vantic. For more details about Tellmark, please check "
                    "https://www.example.com/tellmark."},
        MessageCase{"get_http_dest", CALL_HOME_CLIENT_ERR_GET_HTTP_DEST,
                    "Fail to get vantic profile http destination."},
        MessageCase{"build_http_msg", CALL_HOME_CLIENT_ERR_BUILD_HTTP_MSG,
                    "Fail to build Call Home HTTP message"},
        MessageCase{"send_http_msg", CALL_HOME_CLIENT_ERR_SEND_HTTP_MSG,
                    "Fail to send out Call Home HTTP message"},
        MessageCase{"parse_response", CALL_HOME_CLIENT_ERR_PARSE_RESPONSE,
                    "Fail to parse response data from Tellmark server"},
        MessageCase{"process_request", CALL_HOME_CLIENT_ERR_PROCESS_REQUEST,
                    "Tellmark failed to process the request."},
        MessageCase{"transport_disabled", CALL_HOME_CLIENT_ERR_TRANSPORT_DISABLED,
                    "The action failed because vantic transport is disabled in call-home. "
                    "Please retry after manually enabling vantic transport with command "
                    "\"reporting vantic-data\" under the profile you want to send out Vantic "
                    "data, and also make sure the profile is active."},
        MessageCase{"config_not_ready", CALL_HOME_CLIENT_ERR_CONFIG_NOT_READY,
                    "System configuration is not ready"},
        MessageCase{"ipc_connect", CALL_HOME_CLIENT_ERR_IPC_CONNECT,
                    "fail to establish IPC connect with call-home"},
        MessageCase{"first_past_the_table", 15, kUnknown},
        MessageCase{"service_status_20", 20, kUnknown}, MessageCase{"int_max", INT_MAX, kUnknown},
        MessageCase{"minus_one", -1, kUnknown}, MessageCase{"int_min", INT_MIN, kUnknown}),
    CaseName());

} // namespace
