/* The public header used from C99: every declaration compiles, and a small
 * program raises a clear-config request against the recording transport. */
#include <stdio.h>
#include <string.h>

#include "callhome.h"
#include "vesk_test.h"

static int failures;
static int checks;

/* A failed check is reported and the run goes on, so later lines must cope with what it found. The
   do/while makes the macro one statement that takes its own semicolon. */
#define CHECK(cond)                                                                                \
    do {                                                                                           \
        ++checks;                                                                                  \
        if (!(cond)) {                                                                             \
            ++failures;                                                                            \
            fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond);               \
        }                                                                                          \
    } while (0)

int main(void)
{
    const vesk_test_call *call;
    callhome_reply reply;

    CHECK(sizeof reply == 2052);
    CHECK(CALLHOME_OPC_CLEAR_CONFIG == 0x86Eu);
    CHECK(CALL_HOME_CLIENT_ERR_IPC_CONNECT == 14);

    /* The status reader takes byte 0 as the most significant on every
     * host: each byte lands in its own place. */
    {
        static const struct {
            uint8_t bytes[4];
            uint32_t status;
        } cases[] = {
            {{0x00, 0x00, 0x00, 0x05}, 5u},
            {{0x12, 0x34, 0x56, 0x78}, 0x12345678u},
            {{0x80, 0x00, 0x00, 0x01}, 0x80000001u},
            {{0xFF, 0xFF, 0xFF, 0xFF}, 0xFFFFFFFFu}, /* the failed exchange */
        };
        size_t i;
        for (i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
            memcpy(reply.status, cases[i].bytes, 4);
            CHECK(callhome_reply_status(&reply) == cases[i].status);
        }
    }

    vesk_test_reset();
    vesk_test_script_send(5);
    CHECK(callhome_clear_config(3) == 5);
    CHECK(vesk_test_call_count() == 1);
    call = vesk_test_call_at(0);
    CHECK(call != NULL && call->kind == VESK_TEST_SEND);
    if (call != NULL) {
        static const uint8_t zero[4] = {0, 0, 0, 0};
        CHECK(call->handle == 3);
        CHECK(call->opcode == CALLHOME_OPC_CLEAR_CONFIG);
        CHECK(call->len == 4 && memcmp(call->payload, zero, 4) == 0);
    }
    callhome_cmi_data_byteorder_convert();
    vesk_test_reset();

    printf("c_api: %d passed, %d failed\n", checks - failures, failures);
    return failures != 0;
}
