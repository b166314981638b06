/*
 * device-agent: a small device program of the kind that links libcallhome,
 * written to be tested against callhome-sim (see tests/ beside it and
 * docs/testing.md).
 *
 *   device-agent alert NAME [DESCRIPTION]
 *       Raises the alert NAME and waits for the service's status. When no
 *       reply comes, it tries once more. Exit status: 0 when the service
 *       answered status 0, 1 when it answered another status (refused),
 *       2 when no reply came to either attempt.
 *   device-agent register NAME KEY=VALUE...
 *       Registers service information NAME with its pairs. Exit status:
 *       0 for status 0, 1 for another status, 2 without a reply.
 *   device-agent relay PROFILE PATH BODY
 *       Relays BODY through the service to the destination of PROFILE.
 *       Exit status: 0 for result 0, 1 for any other result.
 *
 * Every attempt prints one line on standard output.
 */
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <callhome.h>

/* The library's own result when the exchange failed (no reply). */
#define NO_REPLY 0xFFFFFFFFu

/* Prints the attempt's outcome; the exit status it stands for. */
static int report(const char *what, int attempt, const callhome_reply *reply)
{
    const uint32_t status = callhome_reply_status(reply);
    if (status == NO_REPLY) {
        printf("%s attempt %d: no reply\n", what, attempt);
        return 2;
    }
    printf("%s attempt %d: status %u %s\n", what, attempt, (unsigned)status, reply->text);
    return status == 0 ? 0 : 1;
}

static int raise_alert(const char *name, const char *description)
{
    static callhome_reply reply; /* 2 KiB: not on the stack */
    int outcome = 2;
    for (int attempt = 1; attempt <= 2 && outcome == 2; ++attempt) {
        call_home_alert(-1, name, "device-agent", description, &reply);
        outcome = report("alert", attempt, &reply);
    }
    return outcome;
}

static int register_info(const char *name, int npairs, char **pairs)
{
    static callhome_reply reply;
    callhome_serv_info *info = callhome_serv_info_initialize(name);
    for (int i = 0; i < npairs; ++i) {
        char *eq = strchr(pairs[i], '=');
        if (eq == NULL) {
            fprintf(stderr, "device-agent: \"%s\" is not KEY=VALUE\n", pairs[i]);
            callhome_free_serv_info(info);
            return 64;
        }
        *eq = '\0';
        callhome_add_serv_info_nv_pair(info, pairs[i], eq + 1);
    }
    callhome_update_serv_info(-1, info, &reply);
    callhome_free_serv_info(info);
    return report("register", 1, &reply);
}

static void *answer_alloc(uint32_t size) { return g_malloc(size != 0 ? size : 1); }

static int relay(const char *profile, const char *path, const char *body)
{
    call_home_client_msg msg = {profile, path, (const uint8_t *)body, (uint32_t)strlen(body)};
    void *data = NULL;
    uint32_t len = 0;
    const int result = call_home_send_client_msg(-1, &msg, &data, &len, answer_alloc);
    printf("relay result %d: %s (%u bytes of answer data)\n", result,
           call_home_client_get_error_string(result), (unsigned)len);
    g_free(data);
    return result == CALL_HOME_CLIENT_OK ? 0 : 1;
}

int main(int argc, char **argv)
{
    if (argc >= 3 && strcmp(argv[1], "alert") == 0) {
        return raise_alert(argv[2], argc > 3 ? argv[3] : "");
    }
    if (argc >= 3 && strcmp(argv[1], "register") == 0) {
        return register_info(argv[2], argc - 3, argv + 3);
    }
    if (argc == 5 && strcmp(argv[1], "relay") == 0) {
        return relay(argv[2], argv[3], argv[4]);
    }
    fprintf(stderr, "usage: device-agent alert NAME [DESCRIPTION] | register NAME KEY=VALUE... | "
                    "relay PROFILE PATH BODY\n");
    return 64;
}
