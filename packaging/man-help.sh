#!/bin/sh
# The help text that help2man makes a tool's page from.
#   man-help.sh callhome CALLHOME --help|--version   "callhome help --all":
#                        the command's own --help (commands, exit statuses,
#                        environment), then the help of every command
#   man-help.sh sim CALLHOME_SIM --help|--version    the simulator's --help
# GLib writes its usage on two lines ("Usage:" and the command's line), which
# help2man does not take for a synopsis: the first usage is joined into one
# line without GLib's summary after " - ". GLib's placeholder, "[OPTION?]" in
# the C locale that help2man runs the tool in ("[OPTION…]" in UTF-8), is
# written "[OPTION...]".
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
  { print }
'
