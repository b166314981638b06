#!/usr/bin/env bash
# Checks the built libcallhome.so from the outside: it exports exactly the
# functions its subsystems declare (all of them from the public interface),
# has a proper soname, carries no run path, and needs nothing but GLib, the
# transport and libc.
# usage: check_library.sh LIB BUILT_EXPORTS INTERFACE_SYMBOLS READELF CHECK_NEEDED
set -euo pipefail
lib=$1 built=$2 interface=$3 readelf=$4 check_needed=$5
fail=0

exported=$("$readelf" --dyn-syms -W "$lib" |
  awk '$1 ~ /^[0-9]+:$/ && $5 != "LOCAL" && $7 != "UND" && $4 != "SECTION" && $4 != "FILE" && NF >= 8 {print $8}' |
  sed 's/@.*//' | sort -u)

if ! diff <(sort -u "$built") <(echo "$exported") >/dev/null; then
  echo "exported symbols differ from the declared export lists:"
  diff <(sort -u "$built") <(echo "$exported") || true
  fail=1
fi
extra=$(comm -13 <(sort -u "$interface") <(echo "$exported"))
if [ -n "$extra" ]; then
  echo "exported symbols outside the public interface: $extra"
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
