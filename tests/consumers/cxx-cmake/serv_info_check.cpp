// A consumer's test program in C++: libcallhome found with find_package, the
// installed test transport scripted to answer, and the wire checked.
#include <callhome.h>
#include <vesk_test.h>

#include <cstdio>
#include <cstring>
#include <span>
#include <string_view>
#include <vector>

namespace {

int passed = 0;
int failed = 0;

void check(bool ok, const char *what, int line)
{
    if (ok) {
        ++passed;
    } else {
        ++failed;
        std::fprintf(stderr, "serv_info_check.cpp:%d: check failed: %s\n", line, what);
    }
}
#define CHECK(cond) check((cond), #cond, __LINE__)

std::vector<const vesk_test_call *> calls_of(vesk_test_call_kind kind)
{
    std::vector<const vesk_test_call *> out;
    for (size_t i = 0; i < vesk_test_call_count(); ++i) {
        if (vesk_test_call_at(i)->kind == kind) {
            out.push_back(vesk_test_call_at(i));
        }
    }
    return out;
}

uint32_t be32(std::span<const uint8_t> bytes, size_t at)
{
    return uint32_t{bytes[at]} << 24 | uint32_t{bytes[at + 1]} << 16 |
           uint32_t{bytes[at + 2]} << 8 | uint32_t{bytes[at + 3]};
}

// A service-information update on the caller's session, waiting for the
// status: the payload has the 255-byte name field, the pair count at byte
// 255 and the pairs in the order added; the status and text come back.
void check_update()
{
    vesk_test_reset();
    const uint8_t answer[] = {0, 0, 0, 0, 'd', 'o', 'n', 'e', 0};
    vesk_test_script_recv_reply(0, answer, sizeof answer);

    callhome_serv_info *info = callhome_serv_info_initialize("linecard");
    callhome_add_serv_info_nv_pair(info, "slot", "2");
    callhome_add_serv_info_nv_pair(info, "state", "up");
    callhome_reply reply{};
    callhome_update_serv_info(9, info, &reply);

    CHECK(std::string_view(reply.text) == "done");
    CHECK(callhome_reply_status(&reply) == 0);
    CHECK(vesk_test_live_received() == 0 && vesk_test_bad_drops() == 0);

    const auto sends = calls_of(VESK_TEST_SEND);
    CHECK(sends.size() == 1);
    if (sends.size() == 1) {
        const vesk_test_call &sent = *sends[0];
        CHECK(sent.handle == 9);
        CHECK(sent.opcode == CALLHOME_OPC_SERV_INFO_UPDATE);
        CHECK(sent.dest.node == 0xFE000000u && sent.dest.ap == 0);
        const std::span<const uint8_t> p(sent.payload, sent.len);
        // 255 + count + "slot\0" "2\0" "state\0" "up\0"
        CHECK(p.size() == 255 + 4 + 7 + 9);
        if (p.size() == 255 + 4 + 7 + 9) {
            CHECK(std::string_view(reinterpret_cast<const char *>(p.data())) == "linecard");
            CHECK(be32(p, 255) == 2);
            CHECK(std::memcmp(p.data() + 259,
                              "slot\0"
                              "2\0"
                              "state\0"
                              "up\0",
                              16) == 0);
        }
    }
    // The record is still the caller's, pairs in the order added.
    CHECK(g_list_length(info->nv_list) == 2);
    CHECK(std::string_view(static_cast<callhome_nv_pair *>(info->nv_list->data)->name) == "slot");
    callhome_free_serv_info(info);
}

// An alert-group type registered on the library's session: the service's
// result word is handed back unchanged.
void check_alert_group_type()
{
    vesk_test_reset();
    const uint8_t answer[] = {0x12, 0x34, 0x56, 0x78};
    vesk_test_script_recv_reply(0, answer, sizeof answer);
    uint32_t result = 0;
    callhome_add_alert_group_type(-1, 0x80000001u, "environment", &result);
    CHECK(result == 0x12345678u);

    const auto sends = calls_of(VESK_TEST_SEND);
    CHECK(sends.size() == 1 && sends[0]->len == 260 &&
          sends[0]->opcode == CALLHOME_OPC_AG_TYPE_ADD);
    if (sends.size() == 1 && sends[0]->len == 260) {
        const std::span<const uint8_t> p(sends[0]->payload, 260);
        CHECK(be32(p, 0) == 0x80000001u);
        CHECK(std::string_view(reinterpret_cast<const char *>(p.data() + 4)) == "environment");
    }

    // A failed exchange is the library's own result word.
    vesk_test_reset();
    vesk_test_script_recv_fail();
    callhome_delete_alert_group_type(-1, 1, nullptr, &result);
    CHECK(result == CALLHOME_ERR_IPC);
}

uint16_t last_privacy_value = 0;
int privacy_calls = 0;

extern "C" void on_privacy(uint16_t value)
{
    last_privacy_value = value;
    ++privacy_calls;
}

// Privacy notifications reach the registered callback through the caller's
// own receive loop.
void check_privacy()
{
    vesk_test_reset();
    CHECK(call_home_reg_cb_for_privacy(3, on_privacy) != -1);
    const auto subscriptions = calls_of(VESK_TEST_OPTIONS_SET);
    CHECK(subscriptions.size() == 1 && subscriptions[0]->opcode == CALLHOME_OPC_PRIVACY_NOTIFY);

    vesk_msg msg;
    const uint8_t notification[] = {0xFF, 0xFF, 0x01, 0x02};
    vesk_test_make_received(&msg, CALLHOME_OPC_PRIVACY_NOTIFY, notification, sizeof notification);
    CHECK(call_home_process_msg(&msg) == 0);
    CHECK(privacy_calls == 1 && last_privacy_value == 258);
    vesk_drop(3, &msg);

    vesk_test_make_received(&msg, CALLHOME_OPC_CLIENT_MSG, notification, sizeof notification);
    CHECK(call_home_process_msg(&msg) == -1);
    CHECK(privacy_calls == 1);
    vesk_drop(3, &msg);
    CHECK(vesk_test_live_received() == 0);
}

} // namespace

int main()
{
    check_update();
    check_alert_group_type();
    check_privacy();
    CHECK(std::string_view(call_home_client_get_error_string(CALL_HOME_CLIENT_ERR_IPC_CONNECT)) ==
          "fail to establish IPC connect with call-home");
    vesk_test_reset();
    std::printf("cxx-cmake consumer: %d passed, %d failed\n", passed, failed);
    return failed != 0;
}
