#!/bin/sh
# Writes the example program of libcallhome(3) to a C file as a reader
# copies it from the rendered page: the page is formatted as man formats it
# (groff's man macros, UTF-8 output, plain text), and the literal block of
# its EXAMPLE section that holds main() is taken with its indent removed.
# What the formatter makes of the source (a backslash lost, a quote or a
# hyphen turned typographic) is then what the compiler sees.
# usage: man-example.sh PAGE.3 OUTPUT.c
set -eu
LC_ALL=C.UTF-8 groff -man -Tutf8 -P-cbou "$1" | awk '
  # Section headings stand at the left margin, prose at the section indent,
  # literal blocks further in. A block is a run of such lines and of blank
  # lines between them.
  /^[^ ]/ { in_example = ($0 == "EXAMPLE"); next }
  !in_example { next }
  /^$/ { if (in_block) pending = pending "\n"; next }
  {
    match($0, /^ */); indent = RLENGTH
    if (prose == 0) prose = indent
    if (indent > prose) {
      if (!in_block) { in_block = 1; block = ""; pending = ""; cut = indent }
      block = block pending substr($0, cut + 1) "\n"; pending = ""
      next
    }
    if (in_block && block ~ /int main/) { found = 1; exit }
    in_block = 0
  }
  END {
    if (in_block && block ~ /int main/) found = 1
    if (!found) { print "no example program in the EXAMPLE section of the rendered page" > "/dev/stderr"; exit 1 }
    printf "%s", block
  }
' >"$2.tmp"
mv "$2.tmp" "$2"
