/*
 * A program as its author builds it against the build tree: it links
 * libcallhome.so and the local transport (target vesk_local_transport) and
 * calls libcallhome functions only, never the transport itself. It clears
 * the configuration (no reply), raises one alert and waits for its status,
 * then prints the send's result and the status.
 */
#include <stdint.h>
#include <stdio.h>

#include <callhome.h>

int main(int argc, char **argv)
{
    const char *name = argc > 1 ? argv[1] : "BUILD_TREE";
    callhome_reply reply;
    int32_t cleared = callhome_clear_config(-1);
    call_home_alert(-1, name, "build-tree-client", "linked against the build tree", &reply);
    uint32_t status = callhome_reply_status(&reply);
    printf("clear_config %d status %u\n", (int)cleared, (unsigned)status);
    return cleared != -1 && status == 0 ? 0 : 1;
}
