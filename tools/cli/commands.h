// The `callhome` subcommands, one function each: argv[0] is the
// subcommand's name; the return value is the exit status.
#pragma once

namespace callhome_cli {

// alerts.cpp: raising alerts and answering the service's alert requests.
int cmd_alert(int argc, char **argv);
int cmd_syslog(int argc, char **argv);
int cmd_answer_request(int argc, char **argv);

// serv_info.cpp
int cmd_serv_info(int argc, char **argv);

// ag_type.cpp
int cmd_ag_type(int argc, char **argv);

// relay.cpp: the client relay and the service's turn-on.
int cmd_relay(int argc, char **argv);
int cmd_turn_on(int argc, char **argv);

// clear_config.cpp
int cmd_clear_config(int argc, char **argv);

// watch_privacy.cpp
int cmd_watch_privacy(int argc, char **argv);

// decode.cpp: the payload decoder and the relay's error strings.
int cmd_decode(int argc, char **argv);
int cmd_error_string(int argc, char **argv);

} // namespace callhome_cli
