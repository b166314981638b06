#!/usr/bin/env bash
# Checks generated man pages: each renders with groff's man macros without a
# warning (-ww: all of them), and libcallhome.3 names every function of the
# public interface.
# usage: check-manpages.sh EXPORTS PAGE...   (EXPORTS: one exported function a line)
set -euo pipefail
symbols=$1
shift
fail=0
for page in "$@"; do
  if ! out=$(LC_ALL=C.UTF-8 groff -man -ww -z -Tutf8 "$page" 2>&1) || [ -n "$out" ]; then
    echo "$page: groff warns:"
    echo "$out"
    fail=1
  fi
  if [ "$(basename "$page")" = libcallhome.3 ]; then
    text=$(groff -man -Tascii -P-cbou -rLL=1000n -rHY=0 "$page")
    while read -r fn; do
      [ -n "$fn" ] || continue
      grep -qw -- "$fn" <<<"$text" || { echo "$page does not name $fn"; fail=1; }
    done <"$symbols"
  fi
done
[ "$fail" = 0 ] && echo "man pages render cleanly: $*"
exit "$fail"
