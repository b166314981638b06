#!/usr/bin/env bash
# Checks the bash completion of callhome against the command itself: the
# same commands as its --help, for each command the same long options as its
# help, the same opcode names as decode's help, and completions that work.
# usage: check-completion.sh CALLHOME COMPLETION_FILE
# The _callhome_* variables come from the sourced completion.
# shellcheck disable=SC2154
set -euo pipefail
cli=$1
completion=$2
# shellcheck source=/dev/null
source "$completion"
fail=0
differ() { # what, wanted, got
  if [ "$2" != "$3" ]; then
    echo "$1: the command has [$2], the completion [$3]"
    fail=1
  fi
}
sorted() { tr ' \n' '\n\n' | grep . | sort -u | tr '\n' ' '; }

commands=$("$cli" --help | sed -n '/^Commands:/,/^$/p' | awk 'NR > 1 && NF {print $1}' | sorted)
differ "commands" "$commands" "$(echo "${_callhome_commands/help/}" | sorted)"

for cmd in $commands; do
  want=$("$cli" help "$cmd" | grep -oE '^ +(-[a-zA-Z0-9], )?--[a-z0-9-]+' | grep -oE -- '--[a-z0-9-]+' |
    sorted)
  differ "options of $cmd" "$want" "$(_callhome_options "$cmd" | sorted)"
done

opcodes=$("$cli" help decode | sed -n '/^Opcodes:/,/^$/p' | awk 'NR > 1 && NF {print $1}' | sorted)
[ -n "$opcodes" ] || { echo "no opcode names found in $cli help decode"; exit 1; }
differ "opcodes" "$opcodes" "$(_callhome_opcodes "$cli" | sorted)"

complete_line() { # words...; the last one is completed
  COMP_WORDS=("$@")
  COMP_CWORD=$(($# - 1))
  COMPREPLY=()
  _callhome
  echo "${COMPREPLY[*]}" | sorted
}
differ "callhome decode --opcode AL" "ALERT ALERT_REQUEST_REPLY " \
  "$(complete_line "$cli" decode --opcode AL)"
differ "callhome answer-request -o SERV_" "SERV_INFO_DELETE SERV_INFO_UPDATE " \
  "$(complete_line "$cli" answer-request -o SERV_)"
differ "callhome serv-info " "delete update " "$(complete_line callhome serv-info '')"
differ "callhome -q ag" "ag-type " "$(complete_line callhome -q ag)"
differ "callhome alert --w" "--wait " "$(complete_line callhome alert --w)"

[ "$fail" = 0 ] && echo "bash completion matches callhome: $(echo "$commands" | wc -w) commands"
exit "$fail"
