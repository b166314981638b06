#!/bin/sh
# Writes the example program of libcallhome(3) to a C file: the literal
# block of the page's EXAMPLE section that holds main().
# usage: man-example.sh PAGE.scd OUTPUT.c
set -eu
awk '
  /^# / { in_example = ($0 == "# EXAMPLE") }
  in_example && /^```/ {
    if (in_block) { if (block ~ /int main/) { printf "%s", block; found = 1; exit } block = "" }
    in_block = !in_block
    next
  }
  in_block { block = block $0 "\n" }
  END { if (!found) { print "no example program in the EXAMPLE section" > "/dev/stderr"; exit 1 } }
' "$1" >"$2.tmp"
mv "$2.tmp" "$2"
