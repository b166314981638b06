#!/usr/bin/env bash
# Checks the bash completion of callhome-sim against the simulator itself:
# the options it offers are those of its --help, its answer modes and opcode
# names are those the help lists, and completions that take a value work.
# usage: check-completion-sim.sh CALLHOME_SIM COMPLETION_FILE
# The _callhome_sim_* variables come from the sourced completion.
# shellcheck disable=SC2154
set -euo pipefail
sim=$1
completion=$2
# shellcheck source=/dev/null
source "$completion"
fail=0
differ() { # what, wanted, got
  if [ "$2" != "$3" ]; then
    echo "$1: the simulator has [$2], the completion [$3]"
    fail=1
  fi
}
sorted() { tr ' \n' '\n\n' | grep . | sort -u | tr '\n' ' '; }
help=$("$sim" --help)

complete_line() { # words...; the last one is completed
  COMP_WORDS=("$@")
  COMP_CWORD=$(($# - 1))
  COMPREPLY=()
  _callhome_sim
  echo "${COMPREPLY[*]}" | sorted
}

options=$(grep -oE -- '^ +(-[a-zA-Z0-9], )?--[a-z0-9-]+' <<<"$help" | grep -oE -- '--[a-z0-9-]+' | sorted)
[ -n "$options" ] || { echo "no options found in $sim --help"; exit 1; }
differ "options" "$options" "$(complete_line "$sim" --)"
modes=$(sed -n '/^Modes/,/^$/p' <<<"$help" | awk 'NR > 1 && /^  [a-z]/ {print $1}' | sorted)
differ "modes" "$modes" "$(echo "$_callhome_sim_modes" | sorted)"
opcodes=$(sed -n '/one of these names:/,/^$/p' <<<"$help" | awk 'NR > 1 && NF {print $1}' | sorted)
[ -n "$opcodes" ] || { echo "no opcode names found in $sim --help"; exit 1; }
differ "opcodes" "$opcodes" "$(_callhome_sim_opcodes "$sim" | sorted)"

differ "callhome-sim --mode l" "late lie " "$(complete_line "$sim" --mode l)"
differ "callhome-sim --mode ALERT=s" "ALERT=short ALERT=silent " \
  "$(complete_line "$sim" --mode ALERT=s)"
differ "callhome-sim --status SERV_INFO_D" "SERV_INFO_DELETE= " \
  "$(complete_line "$sim" --status SERV_INFO_D)"
differ "callhome-sim --feature=o" "off on " "$(complete_line "$sim" --feature=o)"
differ "callhome-sim --config-ready " "no yes " "$(complete_line "$sim" --config-ready '')"

[ "$fail" = 0 ] && echo "bash completion matches callhome-sim: $(echo "$options" | wc -w) options"
exit "$fail"
