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
 *   device-agent watch-privacy COUNT
 *       Subscribes its own session to privacy notifications, prints
 *       "subscribed", then "privacy VALUE" for each notification that its
 *       receive loop hands to the library, until COUNT have come. Exit
 *       status: 0 when they came, 2 when nothing arrived for 500 units of
 *       transport time, 3 when the subscription failed.
 *
 * Every attempt prints one line on standard output.
 */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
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

static void print_privacy(uint16_t value)
{
    printf("privacy %u\n", (unsigned)value);
    fflush(stdout);
}

/* The program's own receive loop: every message goes to the library, which
 * calls print_privacy for a privacy notification; the message stays ours
 * to release. */
static int watch_privacy(const char *count_text)
{
    char *end = NULL;
    const unsigned long count = strtoul(count_text, &end, 10);
    if (*count_text == '\0' || *end != '\0' || count == 0 || count > 1000) {
        fprintf(stderr, "device-agent: COUNT \"%s\" is not a number from 1 to 1000\n", count_text);
        return 64;
    }
    vesk_bind_addr addr;
    memset(&addr, 0, sizeof addr);
    const int32_t session = vesk_bind(1, -1, &addr, "device-agent");
    if (session == -1 || call_home_reg_cb_for_privacy(session, print_privacy) == -1) {
        printf("subscription failed\n");
        return 3;
    }
    printf("subscribed\n");
    fflush(stdout);
    unsigned long seen = 0;
    for (int idle = 0; seen < count && idle < 500;) {
        /* Waits at most one unit of transport time per call. */
        uint32_t options[VESK_RECV_OPTION_WORDS] = {1, 0, 1};
        vesk_msg msg;
        if (vesk_recv(session, &msg, options) == -1) {
            ++idle;
            continue;
        }
        idle = 0;
        if (call_home_process_msg(&msg) == 0) {
            ++seen;
        }
        vesk_drop(session, &msg);
    }
    return seen == count ? 0 : 2;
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
    if (argc == 3 && strcmp(argv[1], "watch-privacy") == 0) {
        return watch_privacy(argv[2]);
    }
    fprintf(stderr, "usage: device-agent alert NAME [DESCRIPTION] | register NAME KEY=VALUE... | "
                    "relay PROFILE PATH BODY | watch-privacy COUNT\n");
    return 64;
}
