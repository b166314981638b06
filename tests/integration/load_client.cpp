// One client of the load run: sends COUNT alerts. Without "reply", even ones
// go with call_home_alert on the library's session and odd ones as syslog
// alerts on a session of its own, none waiting. With "reply", every one is
// a call_home_alert that waits for the service's status, which must be 0
// with the text "OK". Each carries "<id>:<n>:" and a filler, so the
// receiver can tell that none is lost, doubled or garbled.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "callhome.h"
#include "vesk.h"

int main(int argc, char **argv)
{
    if (argc != 3 && !(argc == 4 && std::strcmp(argv[3], "reply") == 0)) {
        std::fprintf(stderr, "usage: callhome_load_client ID COUNT [reply]\n");
        return 2;
    }
    const std::string id = argv[1];
    const long count = std::strtol(argv[2], nullptr, 10);
    const bool with_reply = argc == 4;
    vesk_bind_addr addr{};
    const int32_t h = vesk_bind(1, -1, &addr, "load client");
    if (h == -1) {
        std::fprintf(stderr, "load client %s: no session\n", id.c_str());
        return 1;
    }
    const std::string process = "load-" + id;
    long failed = 0;
    for (long n = 0; n < count; ++n) {
        const std::string desc = id + ":" + std::to_string(n) + ":" + std::string(n % 97, 'f');
        if (with_reply) {
            callhome_reply reply{};
            call_home_alert(-1, "LOAD", process.c_str(), desc.c_str(), &reply);
            const bool ok =
                callhome_reply_status(&reply) == 0 && std::strcmp(reply.text, "OK") == 0;
            failed += ok ? 0 : 1;
        } else if (n % 2 == 0) {
            call_home_alert(-1, "LOAD", process.c_str(), desc.c_str(), nullptr);
        } else if (callhome_syslog_alert(h, process.c_str(), static_cast<int32_t>(n % 8),
                                         desc.c_str()) == -1) {
            ++failed;
        }
    }
    std::printf("sent %ld failed %ld\n", count, failed);
    return failed == 0 ? 0 : 1;
}
