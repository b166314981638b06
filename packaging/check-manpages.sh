#!/usr/bin/env bash
# Checks generated man pages as a reader gets them, rendered by groff with
# the man macros:
# - each renders without a warning (-ww: all of them);
# - its sections come in the order of man pages (NAME, SYNOPSIS,
#   DESCRIPTION, OPTIONS, the page's own sections, EXIT STATUS,
#   ENVIRONMENT, FILES, EXAMPLES, SEE ALSO), each once;
# - no heading of a tool's help text ("Usage:", "Options:") was left as a
#   subsection of whatever section came before it;
# - each line of an example holds one command: the tools' invocations begin
#   the line or follow "|", ";", "&&", "||" or "$(" (two lines of a help
#   text that help2man joined into one break this);
# - libcallhome.3 names every function of the public interface.
# usage: check-manpages.sh EXPORTS PAGE...   (EXPORTS: one exported function a line)
set -euo pipefail
symbols=$1
shift
fail=0
complain() { echo "$page: $*"; fail=1; }
for page in "$@"; do
  if ! out=$(LC_ALL=C.UTF-8 groff -man -ww -z -Tutf8 "$page" 2>&1) || [ -n "$out" ]; then
    complain "groff warns:"
    echo "$out"
  fi
  # Wide and without hyphenation: a paragraph is one line, as its source.
  text=$(LC_ALL=C.UTF-8 groff -man -Tutf8 -P-cbou -rLL=1000n -rHY=0 "$page")

  # Section headings: the lines at the left margin, header and footer aside.
  problems=$(sed '1d;$d' <<<"$text" | awk '
    BEGIN {
      n = split("NAME SYNOPSIS DESCRIPTION OPTIONS * EXIT_STATUS RETURN_VALUE ERRORS " \
                "ENVIRONMENT FILES EXAMPLE EXAMPLES AUTHOR REPORTING_BUGS COPYRIGHT SEE_ALSO", order, " ")
      for (i = 1; i <= n; i++) { name = order[i]; gsub(/_/, " ", name); rank[name] = i }
      own = rank["*"]; last = 0
    }
    /^[^ \t]/ {
      r = ($0 in rank) ? rank[$0] : own
      if (seen[$0]++) printf "section %s appears twice\n", $0
      if (r < last) printf "section %s comes after %s\n", $0, prev
      if (r > last) last = r
      prev = $0
    }
    /^   (Usage|Options):?$/ { printf "a help text heading left as a subsection: %s\n", $0 }
  ')
  [ -z "$problems" ] || complain "$problems"

  # Command lines: those of the EXAMPLE(S) sections indented past their
  # prose (literal blocks), help2man's "$ " example lines, and any line that
  # begins with one of the tools. A second invocation of a tool ("callhome"
  # and a command word, "callhome-sim" and an option or nothing) that does
  # not begin its part of the line is two lines run together.
  problems=$(sed '1d;$d' <<<"$text" | awk '
    /^[^ \t]/ { in_examples = ($0 ~ /^EXAMPLES?$/); next }
    {
      line = $0
      if (line ~ /^ +\$ /) sub(/^ +\$ /, "", line)
      else if (!(in_examples && line ~ /^          /) && line !~ /^ +callhome(-sim)? /) next
      gsub(/\|\||&&|\$\(|[|;]/, "\n", line)
      m = split(line, parts, "\n")
      for (i = 1; i <= m; i++) {
        k = split(parts[i], words, " ")
        for (j = 2; j <= k; j++) {
          next_word = (j < k) ? words[j + 1] : ""
          if ((words[j] == "callhome" && next_word ~ /^[a-z][a-z-]*$/ && next_word !~ /^callhome/) ||
              (words[j] == "callhome-sim" && (next_word == "" || next_word ~ /^-/))) {
            printf "two commands on one line: %s\n", $0; next
          }
        }
      }
    }
  ')
  [ -z "$problems" ] || complain "$problems"

  if [ "$(basename "$page")" = libcallhome.3 ]; then
    wide=$(groff -man -Tascii -P-cbou -rLL=1000n -rHY=0 "$page")
    while read -r fn; do
      [ -n "$fn" ] || continue
      grep -qw -- "$fn" <<<"$wide" || complain "does not name $fn"
    done <"$symbols"
  fi
done
[ "$fail" = 0 ] && echo "man pages render cleanly, sections in order: $*"
exit "$fail"
