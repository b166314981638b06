// callhome: a thin command-line front end over libcallhome, one subcommand
// per operation, for scripts and operators.
//
// Each command family has a file of its own (alerts, serv_info, ag_type,
// relay, clear_config, watch_privacy, decode); output, options, session and
// explain hold what they share. This file picks the subcommand and answers
// --help, --version and `help`.
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>

#include "commands.h"
#include "explain.h"
#include "output.h"
#include "tool_streams.h"

#ifndef CALLHOME_VERSION
// Used when the build defines no version. Any definition has to be a string, since main() prints
// it through %s.
#define CALLHOME_VERSION "unknown"
#endif

namespace {

using namespace callhome_cli;

// run gets an argv whose first element is the command's own name, which is how both main() and
// print_command_help() call it. Its return value becomes the exit status.
struct Subcommand {
    const char *name;
    int (*run)(int, char **);
    const char *summary;
};

// Dispatch, the usage list and "help --all" all read this table, so a new row makes a command both
// reachable and listed, in the order given here. "help" has no row because main() handles it
// before calling find().
constexpr Subcommand kSubcommands[] = {
    {"alert", cmd_alert, "raise an alert, optionally waiting for the status"},
    {"syslog", cmd_syslog, "send a syslog alert"},
    {"serv-info", cmd_serv_info, "update or delete service information (--wait | --nb)"},
    {"ag-type", cmd_ag_type, "register or remove an alert-group type"},
    {"relay", cmd_relay, "relay a body to a client profile's HTTP destination"},
    {"turn-on", cmd_turn_on, "turn the service on"},
    {"clear-config", cmd_clear_config, "clear the service's configuration"},
    {"watch-privacy", cmd_watch_privacy, "print privacy notifications as they arrive"},
    {"answer-request", cmd_answer_request, "answer one request of the service with an alert"},
    {"error-string", cmd_error_string, "print the message of a relay result code"},
    {"decode", cmd_decode, "print a payload in the simulator's JSON form"},
};

// Only the full name matches: "turn-on" is found, "turn" is not. The result points into the static
// table, so nobody frees it; null means an unknown command, which the caller reports.
const Subcommand *find(const char *name)
{
    for (const Subcommand &s : kSubcommands) {
        if (std::strcmp(name, s.name) == 0) {
            return &s;
        }
    }
    return nullptr;
}

void print_usage()
{
    std::printf("Usage: callhome [--quiet] COMMAND [OPTION...] [--] [ARG...]\n"
                "  or:  callhome help [COMMAND | --all]\n"
                "  or:  callhome --version\n\n"
                "A front end over libcallhome on the local transport: every command sends\n"
                "one request to the call-home service (or to callhome-sim standing in for\n"
                "it) and prints one JSON result line on standard output.\n\n"
                "Commands:\n");
    for (const Subcommand &s : kSubcommands) {
        // The longest name, "answer-request", has 14 characters and fits the column of 15; a name
        // longer than that would push its summary out of line.
        std::printf("  %-15s %s\n", s.name, s.summary);
    }
    std::printf("\n\"callhome help COMMAND\" (or \"callhome COMMAND --help\") describes a\n"
                "command; \"callhome help --all\" describes them all.\n\n"
                "Options:\n"
                "  -q, --quiet     no notices or warnings on standard error\n"
                "  -h, --help      this help\n"
                "  -V, --version   the version\n\n%s\n\n%s\n",
                kExitStatusHelp, kEnvHelp);
    std::fflush(stdout);
}

// A subcommand's --help, which GLib prints before it ends the process: run
// in a child, so that `help --all` can show one after the other.
int print_command_help(const Subcommand &s)
{
    // fork() copies whatever stdio still holds, and the child could then print it a second time,
    // so every stream is emptied first.
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        char name[32];
        char help[] = "--help";
        std::snprintf(name, sizeof name, "%s", s.name);
        char *argv[] = {name, help, nullptr};
        // _exit() does not flush stdio, so the help text appears only because Parser::parse()
        // flushes stdout after writing it.
        _exit(s.run(2, argv));
    }
    int status = 0;
    // The test for pid < 0 must come first, because waitpid(-1) would wait for any child. A child
    // ended by a signal has no exit status to pass on and also counts as kUsage.
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) {
        return kUsage;
    }
    return WEXITSTATUS(status);
}

int help(int argc, char **argv)
{
    if (argc < 2) {
        print_usage();
        return kOk;
    }
    if (std::strcmp(argv[1], "--all") == 0) {
        print_usage();
        for (const Subcommand &s : kSubcommands) {
            std::printf("\nThe %s command:\n\n", s.name);
            std::fflush(stdout);
            print_command_help(s);
        }
        return kOk;
    }
    const Subcommand *s = find(argv[1]);
    if (s == nullptr) {
        std::fprintf(stderr, "callhome help: unknown command \"%s\"; see callhome --help\n",
                     callhome_tools::shown_text(argv[1]).c_str());
        return kUsage;
    }
    return print_command_help(*s);
}

// The status of the command, unless a result line was lost: then that is
// said, and the status is kOutputLost whatever the operation's own was.
int ended(int status)
{
    const int error = output_error();
    if (error == 0) {
        return status;
    }
    return explain(nullptr, "output", "",
                   std::string("cannot write the result to standard output: ") +
                       std::strerror(error) + " (the operation's own exit status was " +
                       std::to_string(status) + "); give the command an output it can write to",
                   kOutputLost);
}

} // namespace

int main(int argc, char **argv)
{
    if (!callhome_tools::open_standard_streams()) {
        std::fprintf(stderr, "callhome: cannot open /dev/null for a closed standard stream: %s\n",
                     std::strerror(errno));
        return kNoExchange;
    }
    // A reader that went away is reported as a lost result (EPIPE), not a
    // silent death by SIGPIPE.
    std::signal(SIGPIPE, SIG_IGN);
    int first = 1;
    // Options before the command.
    while (first < argc && argv[first][0] == '-') {
        const std::string opt = argv[first];
        if (opt == "--quiet" || opt == "-q") {
            g_quiet = true;
            ++first;
        } else if (opt == "--help" || opt == "-h") {
            print_usage();
            return kOk;
        } else if (opt == "--version" || opt == "-V") {
            std::printf("callhome (libcallhome) %s\n", CALLHOME_VERSION);
            return kOk;
        } else {
            std::fprintf(stderr, "callhome: unknown option \"%s\"; see callhome --help\n",
                         callhome_tools::shown_text(opt).c_str());
            return kUsage;
        }
    }
    if (first >= argc) {
        std::fprintf(stderr, "callhome: missing command; see callhome --help\n");
        return kUsage;
    }
    check_environment();
    if (std::strcmp(argv[first], "help") == 0) {
        return help(argc - first, argv + first);
    }
    if (const Subcommand *s = find(argv[first])) {
        return ended(s->run(argc - first, argv + first));
    }
    std::fprintf(stderr, "callhome: unknown command \"%s\"; see callhome --help\n",
                 callhome_tools::shown_text(argv[first]).c_str());
    return kUsage;
}
