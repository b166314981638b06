// The control commands of callhome-sim: sending on command, changing the
// answers while running, and the counters.
#include "commands.h"

#include <unistd.h>

#include <cerrno>
#include <optional>

#include "callhome.h"
#include "config.h"
#include "events.h"

namespace callhome_sim {

namespace {

// "privacy [VALUE]" and "request [OPCODE]".
void send_on_command(Simulator &sim, const std::string &cmd, const std::string &arg)
{
    // run_command passes only "privacy" and "request" here, so what is not "privacy" is treated as
    // "request" below.
    if (cmd == "privacy") {
        // Without an argument the configured privacy_value is sent. The limit of UINT16_MAX lets
        // the cast below keep the whole number: 65535 is sent, while 65536 is refused and nothing
        // goes out.
        auto v = arg.empty() ? std::optional<uint64_t>(sim.config().privacy_value)
                             : parse_number(arg, UINT16_MAX);
        if (!v) {
            report_error("privacy: \"" + arg + "\" is not a value from 0 to 65535");
        } else {
            sim.send_privacy(static_cast<uint16_t>(*v));
        }
        return;
    }
    auto opc = arg.empty() ? std::optional<uint32_t>(CALLHOME_OPC_ALERT) : parse_opc(arg);
    if (!opc) {
        report_error("request: unknown opcode \"" + arg +
                     "\": a number or a name such as ALERT or CLIENT_MSG (see --help)");
    } else {
        sim.send_request(*opc);
    }
}

// "mode", "status", "text" and "fault", which change the answers from now on; any
// other command is unknown.
void change_setting(Simulator &sim, const std::string &line, const std::string &cmd,
                    const std::string &arg)
{
    // Stays empty on success, so one check at the end chooses between an "error" and a "set" event
    // for all these commands.
    std::optional<std::string> err;
    if (cmd == "mode") {
        err = set_mode(sim.config(), arg);
    } else if (cmd == "status") {
        err = set_status(sim.config(), arg);
    } else if (cmd == "text") {
        err = set_text(sim.config(), arg);
    } else if (cmd == "fault") {
        err = fault_command(sim.config().faults, arg);
    } else if (sim.service_command(cmd, arg, &err)) {
        // a change of the service state
    } else {
        // Reached when service_command, asked last, returns false. A true return only means that
        // it took the command; a problem it met still arrives through err.
        err = "unknown command \"" + cmd + "\"";
    }
    if (err) {
        report_error(*err);
    } else {
        // The line as given, NUL bytes included; a destination's password
        // hidden.
        const size_t eq = arg.find('=');
        // For "profile p=u:pw@host" the event shows "profile p=u:***@host", since only the text
        // after the first '=' is masked.
        Event e("set");
        set_text_member(e.obj(), "command",
                        cmd == "profile" && eq != std::string::npos
                            ? cmd + " " + arg.substr(0, eq + 1) + hide_password(arg.substr(eq + 1))
                            : line);
        e.emit();
    }
}

} // namespace

// A command that fails reports its own event and still returns true, so a mistyped line does not
// stop the simulator.
bool run_command(Simulator &sim, const std::string &line)
{
    std::string cmd = line;
    std::string arg;
    // Only the first space separates, so later ones belong to the argument: "text ALERT=all is
    // well" gives "text" and "ALERT=all is well".
    size_t sp = line.find(' ');
    if (sp != std::string::npos) {
        cmd = line.substr(0, sp);
        arg = line.substr(sp + 1);
    }
    // An empty line, or one that begins with a space, is skipped without an event.
    if (cmd.empty()) {
        return true;
    }
    if (cmd == "quit") {
        return false;
    }
    if (cmd == "stats") {
        sim.print_stats("stats");
    } else if (cmd == "state") {
        sim.print_state();
    } else if (cmd == "privacy" || cmd == "request") {
        send_on_command(sim, cmd, arg);
    } else {
        change_setting(sim, line, cmd, arg);
    }
    return true;
}

// Makes one read() per call. A line may arrive in pieces, so partial_ and overlong_ carry its
// state over to the next call.
bool LineReader::read_some(std::vector<std::string> &lines)
{
    char buf[4096];
    ssize_t n = read(STDIN_FILENO, buf, sizeof buf);
    if (n < 0) {
        // An interrupted read or one with no data yet is not the end of input; other errors are
        // treated like it.
        return errno == EINTR || errno == EAGAIN;
    }
    if (n == 0) {
        return false;
    }
    for (ssize_t i = 0; i < n; ++i) {
        char c = buf[i];
        if (c == '\n') {
            if (overlong_) {
                report_error("control line longer than 4096 bytes ignored");
            } else {
                // Lets lines ending in CR LF work: "stats\r" becomes "stats". Only one '\r' is
                // removed.
                if (!partial_.empty() && partial_.back() == '\r') {
                    partial_.pop_back();
                }
                lines.push_back(partial_);
            }
            partial_.clear();
            overlong_ = false;
        } else if (partial_.size() < 4096) {
            partial_.push_back(c);
        } else {
            // Byte 4097 and those after it are dropped, which bounds the memory a line can take.
            // The error waits for the newline, so it is reported once per line.
            overlong_ = true;
        }
    }
    return true;
}

} // namespace callhome_sim
