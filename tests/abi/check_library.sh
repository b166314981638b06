#!/usr/bin/env bash
# Checks the built libcallhome.so from the outside: it exports exactly the
# functions that the public header declares (EXPORTS, the list the build
# read from include/callhome.h), has a proper soname, carries no run path,
# and needs nothing but GLib, the transport and libc.
# usage: check_library.sh LIB EXPORTS READELF CHECK_NEEDED
set -euo pipefail
lib=$1 declared=$2 readelf=$3 check_needed=$4
fail=0

exported=$("$readelf" --dyn-syms -W "$lib" |
  awk '$1 ~ /^[0-9]+:$/ && $5 != "LOCAL" && $7 != "UND" && $4 != "SECTION" && $4 != "FILE" && NF >= 8 {print $8}' |
  sed 's/@.*//' | sort -u)

missing=$(comm -23 <(sort -u "$declared") <(echo "$exported"))
if [ -n "$missing" ]; then
  echo "declared in callhome.h but not exported by the library (not defined?): ${missing//$'\n'/ }"
  fail=1
fi
extra=$(comm -13 <(sort -u "$declared") <(echo "$exported"))
if [ -n "$extra" ]; then
  echo "exported but not declared in callhome.h with CALLHOME_API: ${extra//$'\n'/ }"
  fail=1
fi

soname=$("$readelf" -d "$lib" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
if [ "$soname" != "libcallhome.so.1" ]; then
  echo "unexpected soname: '$soname'"
  fail=1
fi

# No run path: the transport a program links is the one it gets, in the
# build tree too (a run path here would hand every program the stand-in the
# library was linked against).
if "$readelf" -d "$lib" | grep -E '\((RPATH|RUNPATH)\)'; then
  echo "the library carries a run path"
  fail=1
fi

if [ "$check_needed" = 1 ]; then
  needed=$("$readelf" -d "$lib" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | sort)
  while read -r dep; do
    case "$dep" in
      libglib-2.0.so.0|libvesk.so|libc.so.6) ;;
      *) echo "unexpected NEEDED entry: $dep"; fail=1 ;;
    esac
  done <<<"$needed"
  for want in libglib-2.0.so.0 libvesk.so libc.so.6; do
    grep -qx "$want" <<<"$needed" || { echo "missing NEEDED entry: $want"; fail=1; }
  done
fi

count=$(echo "$exported" | grep -c . || true)
if [ "$fail" = 0 ]; then
  echo "libcallhome.so: $count exported functions, soname $soname, dependencies ok"
fi
exit "$fail"
