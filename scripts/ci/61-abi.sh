#!/usr/bin/env bash
# CI stage: the built library's ABI against the committed baseline
# abi/libcallhome.abi. Any difference fails: a removed or changed function, a
# changed record layout or function type, a changed soname, and also an added
# function, so that the baseline is regenerated deliberately
# (scripts/abi-baseline) and reviewed with the change.
#
# The comparison covers every type reachable from the exported functions. It
# is not narrowed to the types that the public headers define
# (--headers-dir2): abidiff then also drops a parameter whose type changed to
# another <stdint.h> type (int32_t to int64_t), which is exactly the kind of
# change this stage is for.
#
# Then the stage checks itself: a scratch copy of the tree whose public
# record callhome_info has a member added in front must fail the comparison.
set -euo pipefail
cd "$(dirname "$0")/../.."
source scripts/lib.sh

ensure_packages abigail-tools
baseline=$PWD/abi/libcallhome.abi
[ -f "$baseline" ] || { echo "no ABI baseline: run scripts/abi-baseline" >&2; exit 1; }

# Exit status: 0 when the library matches the baseline; abidiff's own status
# (bit 4: ABI change, bit 8: incompatible change) otherwise.
compare() {
  local lib=$1 status=0
  abidiff "$baseline" "$lib" || status=$?
  return "$status"
}

stage "ABI of libcallhome.so against abi/libcallhome.abi"
lib=$(scripts/abi-baseline --build)
if ! compare "$lib"; then
  cat >&2 <<'MSG'

The library's ABI differs from the baseline (report above). Removing or
changing an export, a record layout or a function type breaks callers:
undo it, or make a new major version. For an intended addition, run
scripts/abi-baseline and commit abi/libcallhome.abi with the change.
MSG
  exit 1
fi
echo "ABI unchanged: $(grep -c '<elf-symbol name=' "$baseline") exported functions"

stage "ABI comparison check: a changed record layout must be reported"
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
git ls-files -z | tar --null -T - -cf - | tar -C "$scratch" -xf -
# A member put first moves every other member of the record.
sed -i 's/^typedef struct callhome_info {$/&\n    uint32_t abi_probe;/' "$scratch/include/callhome.h"
grep -A4 'typedef struct callhome_info {' "$scratch/include/callhome.h"
scratch_lib=$(CALLHOME_ABI_BUILD_DIR="$scratch/build" "$scratch/scripts/abi-baseline" --build) ||
  { echo "FAIL: the scratch copy did not build" >&2; exit 1; }
status=0
compare "$scratch_lib" >"$scratch/report" || status=$?
if [ "$status" = 0 ] || ! grep -q "struct callhome_info.* changed" "$scratch/report"; then
  cat "$scratch/report"
  echo "FAIL: a new member of callhome_info went unnoticed" >&2
  exit 1
fi
grep -A3 "struct callhome_info.* changed" "$scratch/report"
echo "the changed layout was reported (abidiff status $status)"
