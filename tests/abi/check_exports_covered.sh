#!/usr/bin/env bash
# Checks the places that name every exported function, opcode or source
# file of the library by hand, so that one added to the header or to lib/ is
# not missed there: each export has its row in the families table of
# docs/using.md, in the allocation table of tests/alloc/alloc_test.cpp and
# in the fault sweep (tests/faults/fault_sweep_cases.cpp), each opcode a
# case in the decoder's tests (tests/integration/decode_test.cpp), and each
# source file of lib/ its row in lib/README.md.
# usage: check_exports_covered.sh EXPORTS SOURCE_DIR
set -euo pipefail
declared=$1 src=$2
fail=0
lack() { # file, what, names...
  local file=$1 what=$2
  shift 2
  if [ "$#" -gt 0 ]; then
    echo "$file has no $what for: $*"
    fail=1
  fi
}

missing=()
while read -r name; do
  grep -qF "\`$name\`" "$src/docs/using.md" || missing+=("$name")
done <"$declared"
lack docs/using.md "row of the families table" "${missing[@]}"

missing=()
while read -r name; do
  grep -qE "\\b$name\\(" "$src/tests/alloc/alloc_test.cpp" || missing+=("$name")
done <"$declared"
lack tests/alloc/alloc_test.cpp "allocation row" "${missing[@]}"

# A row of the fault sweep calls its export; those that never call the
# transport are named in its comment instead.
missing=()
while read -r name; do
  grep -qE "\\b$name\\(|\`$name\`" "$src/tests/faults/fault_sweep_cases.cpp" || missing+=("$name")
done <"$declared"
lack tests/faults/fault_sweep_cases.cpp \
  "row (or, for one that never calls the transport, its name in the comment above kCases)" \
  "${missing[@]}"

# The decoder's case table has a request of every opcode of the header.
missing=()
while read -r macro; do
  grep -qE "\\b$macro\\b" "$src/tests/integration/decode_test.cpp" || missing+=("$macro")
done < <(grep -oE '^#define CALLHOME_OPC_[A-Z0-9_]+' "$src/include/callhome.h" | cut -d' ' -f2)
lack tests/integration/decode_test.cpp "case" "${missing[@]}"

missing=()
while read -r file; do
  grep -qF "\`$file\`" "$src/lib/README.md" || missing+=("$file")
done < <(cd "$src/lib" && find . -name '*.cpp' -o -name '*.h' | sed 's|^\./||' | sort)
lack lib/README.md "row" "${missing[@]}"

[ "$fail" = 0 ] && echo "every export in docs/using.md, the allocation table and the fault" \
  "sweep, every opcode in the decoder's cases, every file of lib/ in its README"
exit "$fail"
