#!/bin/sh
# The help text that help2man makes a tool's page from.
#   man-help.sh callhome CALLHOME --help|--version   "callhome help --all":
#                        the command's own --help (commands, exit statuses,
#                        environment), then the help of every command
#   man-help.sh sim CALLHOME_SIM --help|--version    the simulator's --help
# The text is rewritten into the layout help2man reads:
# - GLib writes its usage on two lines ("Usage:" and the command's line),
#   which help2man does not take for a synopsis: the first usage is joined
#   into one line without GLib's summary after " - ". GLib's placeholder,
#   "[OPTION?]" in the C locale that help2man runs the tool in ("[OPTION…]"
#   in UTF-8), is written "[OPTION...]".
# - The exit statuses become the section EXIT STATUS ("*Exit status*", a
#   section of help2man's own), after the commands.
# - Each command's help becomes a subsection of COMMANDS: its title with its
#   usage line beneath, its options without the "Options:" heading (help2man
#   would move them into OPTIONS, and its "Usage:" into the section before).
# - The commands' pointers to the one table of exit statuses and
#   environment are left out: on the page those are the sections EXIT
#   STATUS and ENVIRONMENT.
# - An indented example command line is marked "$ " so that help2man keeps
#   it on a line of its own, in constant width, instead of joining it to the
#   next one.
set -eu
mode=$1
tool=$2
case ${3:-} in
--version) exec "$tool" --version ;;
--help) ;;
*)
  echo "usage: man-help.sh callhome|sim TOOL --help|--version" >&2
  exit 2
  ;;
esac
if [ "$mode" = callhome ]; then
  "$tool" help --all
else
  "$tool" --help
fi | awk '
  { gsub(/\[OPTION(\?|…)\]/, "[OPTION...]") }
  joining { joining = 0; sub(/^ +/, ""); sub(/ - .*$/, ""); print "Usage: " $0; next }
  !usage_seen && /^Usage:/ { usage_seen = 1; if ($0 == "Usage:") { joining = 1; next } }

  # The exit statuses, kept for the end: "Exit status, ...:" and its table
  # up to the next heading, or the paragraph "Exit status: ...".
  /^Exit status(, .*:|:) / || /^Exit status, .*:$/ {
    in_exit = 1
    exit_text = "*Exit status*\n\n"
    line = $0
    if (sub(/^Exit status, */, "", line)) {
      sub(/:$/, ".", line); exit_text = exit_text toupper(substr(line, 1, 1)) substr(line, 2) "\n\n"
    } else if (sub(/^Exit status: */, "", line)) {
      exit_text = exit_text line "\n"
    }
    next
  }
  in_exit && /^[^ ].*:$/ { in_exit = 0 }
  in_exit { exit_text = exit_text $0 "\n"; next }

  # A command of "help --all": "The NAME command:", a blank line, "Usage:"
  # and the usage line.
  /^The [a-z-]+ command:$/ {
    if (!commands_seen) { commands_seen = 1; print "*Commands*"; print "" }
    title = $0; in_command = 1; want_usage = 1; next
  }
  want_usage && /^$/ { next }
  want_usage && /^Usage:$/ { next }
  want_usage { want_usage = 0; print title; print; next }
  in_command && /^Options:$/ { dropping_blank = 1; next }
  # A list of its own, such as decode'"'"'s opcodes, is a paragraph of the
  # command, not a subsection beside the commands.
  in_command && /^[A-Z][A-Za-z ]*:$/ { print; print ""; dropping_blank = 1; next }
  # Each command points to the one table of exit statuses and environment,
  # which on the page are sections of their own.
  in_command && /^Exit status and environment:/ { in_pointer = 1 }
  in_pointer && /^$/ { in_pointer = 0 }
  in_pointer && /^The [a-z-]+ command:$/ { in_pointer = 0 }
  in_pointer { next }
  dropping_blank { dropping_blank = 0; if ($0 == "") next }

  /^  +(callhome|callhome-sim) / && !/^     / { sub(/^ +/, "&$ ") }
  { print }
  END { printf "\n%s", exit_text }
'
