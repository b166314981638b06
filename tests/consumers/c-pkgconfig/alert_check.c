/* A consumer's test program: it uses libcallhome as installed (callhome.h
 * through pkg-config) and scripts the installed test transport to check what
 * reaches the wire. */
#include <stdio.h>
#include <string.h>

#include <callhome.h>
#include <vesk_test.h>

static int passed;
static int failed;

#define CHECK(cond)                                                                                \
    do {                                                                                           \
        if (cond) {                                                                                \
            ++passed;                                                                              \
        } else {                                                                                   \
            ++failed;                                                                              \
            fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond);               \
        }                                                                                          \
    } while (0)

static const vesk_test_call *only_call_of(vesk_test_call_kind kind)
{
    size_t i;
    const vesk_test_call *found = NULL;
    for (i = 0; i < vesk_test_call_count(); ++i) {
        const vesk_test_call *call = vesk_test_call_at(i);
        if (call->kind == kind) {
            if (found != NULL) {
                return NULL;
            }
            found = call;
        }
    }
    return found;
}

/* Clearing the configuration on the library's own session: one bind, then
 * four zero bytes with opcode 0x86E to the no-reply destination, and the
 * send's own result handed back. */
static void check_clear_config(void)
{
    static const uint8_t zero_word[4] = {0, 0, 0, 0};
    const vesk_test_call *bind;
    const vesk_test_call *send;

    vesk_test_reset();
    vesk_test_script_bind(11);
    vesk_test_script_send(5);
    CHECK(callhome_clear_config(-1) == 5);

    bind = only_call_of(VESK_TEST_BIND);
    CHECK(bind != NULL && strcmp(bind->bind_name, "callhome lib session") == 0);
    send = only_call_of(VESK_TEST_SEND);
    CHECK(send != NULL);
    if (send != NULL) {
        CHECK(send->handle == 11);
        CHECK(send->opcode == CALLHOME_OPC_CLEAR_CONFIG);
        CHECK(send->dest_given && send->dest.node == 0xFE000001u && send->dest.ap == 0x42u);
        CHECK(send->payload_given && send->len == 4);
        CHECK(send->len == 4 && memcmp(send->payload, zero_word, 4) == 0);
    }
    CHECK(vesk_test_count(VESK_TEST_RECV) == 0);
}

/* An alert with a reply buffer: the service's status and text land in the
 * caller's buffer, and the reply is released once. */
static void check_alert_with_reply(void)
{
    static const uint8_t service_reply[] = {0, 0, 0, 7, 'q', 'u', 'e', 'u', 'e', 'd', 0};
    callhome_reply reply;
    const vesk_test_call *send;

    vesk_test_reset();
    vesk_test_script_recv_reply(0, service_reply, sizeof service_reply);
    memset(&reply, 0xAA, sizeof reply);
    call_home_alert(4, "FAN_FAILURE", "envmon", "fan 2 stopped", &reply);

    CHECK(reply.status[0] == 0 && reply.status[1] == 0 && reply.status[2] == 0 &&
          reply.status[3] == 7);
    CHECK(callhome_reply_status(&reply) == 7);
    CHECK(strcmp(reply.text, "queued") == 0);
    CHECK(vesk_test_live_received() == 0);
    CHECK(vesk_test_bad_drops() == 0);
    send = only_call_of(VESK_TEST_SEND);
    CHECK(send != NULL && send->opcode == CALLHOME_OPC_ALERT && send->handle == 4);
    /* 64-byte name, FRU count 0, two details: 97 + D + P bytes. */
    CHECK(send != NULL && send->len == 97 + strlen("fan 2 stopped") + strlen("envmon"));
}

/* A record built by the caller, walked with GLib, encoded by the library. */
static void check_record(void)
{
    callhome_info *info = callhome_info_initialize("PSU_WARN");
    fru_info *fru = fru_info_initialize();
    uint8_t *payload = NULL;
    uint32_t len = 0;
    uint8_t *end;

    callhome_add_info(info, "slot", "3");
    fru_add_info(fru, "serial", "X1");
    callhome_add_fru_info(info, fru);
    CHECK(g_list_length(info->info_list) == 1);
    CHECK(strcmp(((callhome_nv_pair *)info->info_list->data)->name, "slot") == 0);

    end = callhome_info_build_vesk(info, &payload, &len);
    /* 68 + FRU list (4 + 6 + 1 + 2 + 1) + details (4 + 4 + 1 + 2) */
    CHECK(len == 68 + 14 + 11);
    CHECK(end == payload + len);
    CHECK(payload != NULL && payload[67] == 1);
    g_free(payload);
    callhome_info_free(info);
}

int main(void)
{
    check_clear_config();
    check_alert_with_reply();
    check_record();
    vesk_test_reset();
    printf("c-pkgconfig consumer: %d passed, %d failed\n", passed, failed);
    return failed != 0;
}
