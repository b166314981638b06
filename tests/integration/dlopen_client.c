/*
 * A program that links neither libcallhome.so nor a transport: once started,
 * it loads the transport given (a libvesk.so) and then libcallhome.so with
 * dlopen, as a plug-in host or a scripting language's FFI does, and makes one
 * exchange through the library. Then it unloads the library with dlclose
 * (it must go: nothing may pin it in the process), loads it again and makes
 * the exchange once more.
 *
 * usage: dlopen_client TRANSPORT LIBCALLHOME local|test
 *   local: raises one alert and waits for its status (a simulator serves the
 *          runtime directory of the environment); success when status is 0.
 *   test:  raises one alert on the recording transport, which answers
 *          nothing; success when the transport recorded the alert's send.
 * Prints "exchange ok" on success, else the cause on stderr.
 */
#include <dlfcn.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <callhome.h>
#include <vesk_test.h>

typedef void (*alert_fn)(int32_t, const char *, const char *, const char *, callhome_reply *);
typedef size_t (*count_fn)(vesk_test_call_kind);

static void *load(const char *path, int flags)
{
    void *h = dlopen(path, flags);
    if (h == NULL) {
        fprintf(stderr, "dlopen_client: cannot load %s: %s\n", path, dlerror());
    }
    return h;
}

int main(int argc, char **argv)
{
    if (argc != 4 || (strcmp(argv[3], "local") != 0 && strcmp(argv[3], "test") != 0)) {
        fprintf(stderr, "usage: dlopen_client TRANSPORT LIBCALLHOME local|test\n");
        return 2;
    }
    /* The transport first, global: libcallhome.so's need of libvesk.so is
     * then met by the library already loaded under that soname. */
    void *transport = load(argv[1], RTLD_NOW | RTLD_GLOBAL);
    if (transport == NULL) {
        return 1;
    }
    for (size_t round = 1; round <= 2; ++round) {
        void *library = load(argv[2], RTLD_NOW);
        if (library == NULL) {
            return 1;
        }
        alert_fn alert;
        *(void **)&alert = dlsym(library, "call_home_alert");
        if (alert == NULL) {
            fprintf(stderr, "dlopen_client: call_home_alert not found: %s\n", dlerror());
            return 1;
        }
        callhome_reply reply;
        memset(&reply, 0xFF, sizeof reply);
        alert(-1, "DLOPEN", "dlopen-client", "loaded after start", &reply);
        if (strcmp(argv[3], "local") == 0) {
            const uint32_t status = callhome_reply_status(&reply);
            if (status != 0) {
                fprintf(stderr, "dlopen_client: the alert's status is %u, not 0\n",
                        (unsigned)status);
                return 1;
            }
        } else {
            count_fn count;
            *(void **)&count = dlsym(transport, "vesk_test_count");
            if (count == NULL || count(VESK_TEST_SEND) != round) {
                fprintf(stderr,
                        "dlopen_client: the recording transport holds no send of alert %zu\n",
                        round);
                return 1;
            }
        }
        if (dlclose(library) != 0) {
            fprintf(stderr, "dlopen_client: cannot unload %s: %s\n", argv[2], dlerror());
            return 1;
        }
        void *still = dlopen(argv[2], RTLD_NOW | RTLD_NOLOAD);
        if (still != NULL) {
            fprintf(stderr, "dlopen_client: %s stayed loaded after dlclose\n", argv[2]);
            return 1;
        }
    }
    printf("exchange ok\n");
    return 0;
}
