/* A program of one's own on a workstation: built against an installed
 * libcallhome and its local transport, it raises one alert on the library's
 * session and waits for the status, from callhome-sim running on the same
 * runtime directory (VESK_LOCAL_DIR). When the exchange fails, the local
 * transport says why.
 *
 * usage: local_alert [ALERT_NAME]; exit status 0 when the service answered
 * status 0. */
#include <stdint.h>
#include <stdio.h>

#include <callhome.h>
#include <vesk_local.h>

int main(int argc, char **argv)
{
    const char *name = argc > 1 ? argv[1] : "CONSUMER_LOCAL";
    callhome_reply reply;
    uint32_t status;

    vesk_local_clear_failure();
    call_home_alert(-1, name, "local_alert", "raised through the installed local transport",
                    &reply);
    status = callhome_reply_status(&reply);
    if (status == 0xFFFFFFFFu) {
        char why[512];
        vesk_local_describe_failure(NULL, why, sizeof why);
        fprintf(stderr, "local_alert: the exchange failed (%s): %s\n",
                vesk_local_cause_name(vesk_local_last_failure()->cause), why);
        return 1;
    }
    printf("local_alert: %s answered status %u \"%s\"\n", name, (unsigned)status, reply.text);
    return status != 0;
}
