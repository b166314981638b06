// callhome: a thin command-line front end over libcallhome, one subcommand
// per operation, for scripts and operators.
//
// Each command family has a file of its own (alerts, serv_info, ag_type,
// relay, clear_config, watch_privacy, decode); output, options and session
// hold what they share. This file only picks the subcommand.
#include <cstdio>
#include <string>

#include "commands.h"
#include "output.h"

namespace {

using namespace callhome_cli;

struct Subcommand {
    const char *name;
    int (*run)(int, char **);
    const char *summary;
};

constexpr Subcommand kSubcommands[] = {
    {"alert", cmd_alert, "raise an alert, optionally waiting for the status"},
    {"syslog", cmd_syslog, "send a syslog alert"},
    {"serv-info", cmd_serv_info, "update or delete service information (--wait | --nb)"},
    {"ag-type", cmd_ag_type, "register or remove an alert-group type"},
    {"relay", cmd_relay, "relay a client message; answer data to standard output"},
    {"turn-on", cmd_turn_on, "turn the service on"},
    {"clear-config", cmd_clear_config, "clear the service's configuration"},
    {"watch-privacy", cmd_watch_privacy, "print privacy notifications as they arrive"},
    {"answer-request", cmd_answer_request, "answer one request of the service with an alert"},
    {"error-string", cmd_error_string, "print the message of a relay result code"},
    {"decode", cmd_decode, "print a payload in the simulator's JSON form"},
};

void print_usage(FILE *to)
{
    std::fprintf(to, "Usage: callhome COMMAND [OPTION...] [ARG...]\n\n"
                     "A front end over libcallhome. Commands:\n");
    for (const Subcommand &s : kSubcommands) {
        std::fprintf(to, "  %-15s %s\n", s.name, s.summary);
    }
    std::fprintf(to, "\n\"callhome COMMAND --help\" describes a command.\n\n%s\n\n%s\n",
                 kExitStatusHelp, kEnvHelp);
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "callhome: missing command; see callhome --help\n");
        return kUsage;
    }
    const std::string sub = argv[1];
    if (sub == "--help" || sub == "-h" || sub == "help") {
        print_usage(stdout);
        return kOk;
    }
    for (const Subcommand &s : kSubcommands) {
        if (sub == s.name) {
            return s.run(argc - 1, argv + 1);
        }
    }
    std::fprintf(stderr, "callhome: unknown command \"%s\"; see callhome --help\n", sub.c_str());
    return kUsage;
}
