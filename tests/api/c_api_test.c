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

    /* Four status bytes and 2048 bytes of text, with no padding. */
    CHECK(sizeof reply == 2052);
    CHECK(CALLHOME_OPC_CLEAR_CONFIG == 0x86Eu);
    CHECK(CALL_HOME_CLIENT_ERR_IPC_CONNECT == 14);

    /* The result has to be scripted before the call; getting 5 back shows that the send's result
       is handed on unchanged. Handle 3 is the caller's own session, so no bind precedes the send
       and one call is recorded. */
    vesk_test_reset();
    vesk_test_script_send(5);
    CHECK(callhome_clear_config(3) == 5);
    CHECK(vesk_test_call_count() == 1);
    call = vesk_test_call_at(0);
    CHECK(call != NULL && call->kind == VESK_TEST_SEND);
    /* Guards the reads below, since CHECK does not stop on a null call. */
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
