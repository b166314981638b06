/* A consumer's test program that calls libcallhome functions only, never the
 * transport itself, built against an installed libcallhome with the test
 * transport. Under the linker's --as-needed it would not record libvesk.so
 * itself; it must still load the test transport at run time and get its
 * default results: a session (7) and sends that succeed (0), receives that
 * fail. */
#include <stdint.h>
#include <stdio.h>

#include <callhome.h>

int main(void)
{
    callhome_reply reply;
    int32_t cleared = callhome_clear_config(-1);
    call_home_alert(-1, "CONSUMER", "callhome_only", "libcallhome functions only", &reply);
    uint32_t status = callhome_reply_status(&reply);
    if (cleared != 0 || status != 0xFFFFFFFFu) {
        fprintf(stderr, "consumer: callhome_clear_config gave %d, the alert status %08x\n",
                (int)cleared, (unsigned)status);
        return 1;
    }
    printf("consumer: libcallhome functions only, on the test transport: ok\n");
    return 0;
}
