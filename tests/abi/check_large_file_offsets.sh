#!/usr/bin/env bash
# Checks that the project's 32-bit libraries call the C library's 64-bit
# file offset functions only (readdir64, not readdir; fstatat64, not
# fstatat...), as a build with _FILE_OFFSET_BITS=64 does: the 32-bit forms
# fail with EOVERFLOW on what they cannot represent (a directory entry's
# 64-bit offset, a large file), where a 64-bit build would not. The C
# library says which names have a 64-bit form: those it also defines with
# "64" after them (public names only, less strtof64 and its kin, which are
# _Float64's).
# usage: check_large_file_offsets.sh READELF LIBC LIB...
set -euo pipefail
readelf=$1 libc=$2
shift 2

if [ ! -f "$libc" ]; then
  echo "the target's C library is not at '$libc' (the compiler's -print-file-name=libc.so.6)"
  exit 1
fi
# Names only, without their version.
defined() { "$readelf" --dyn-syms -W "$1" | awk '$1 ~ /^[0-9]+:$/ && $7 != "UND" && NF >= 8 {print $8}' | sed 's/@.*//'; }
undefined() { "$readelf" --dyn-syms -W "$1" | awk '$1 ~ /^[0-9]+:$/ && $7 == "UND" && NF >= 8 {print $8}' | sed 's/@.*//'; }

narrow=$(defined "$libc" | sed -n 's/^\([a-z].*[^_]\)64$/\1/p' |
  grep -vxE 'strtof|strfromf|wcstof' | sort -u)
[ -n "$narrow" ] || { echo "no 64-bit file offset functions found in $libc"; exit 1; }
fail=0
for lib in "$@"; do
  if ! "$readelf" -h "$lib" | grep -q 'ELF32'; then
    echo "$lib: not a 32-bit object, nothing to check"
    continue
  fi
  found=$(comm -12 <(undefined "$lib" | sort -u) <(echo "$narrow"))
  if [ -n "$found" ]; then
    echo "$lib calls the 32-bit file offset forms of: ${found//$'\n'/ } (built without _FILE_OFFSET_BITS=64?)"
    fail=1
  fi
done
if [ "$fail" = 0 ]; then
  echo "64-bit file offsets only in: $*"
fi
exit "$fail"
