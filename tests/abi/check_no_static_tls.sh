#!/usr/bin/env bash
# Checks that no shared library of the project needs the static TLS block
# (the initial-exec model marks it STATIC_TLS): a program that loads such a
# library with dlopen after it started may find no room left there and fail.
# usage: check_no_static_tls.sh READELF LIB...
set -euo pipefail
readelf=$1
shift
fail=0
for lib in "$@"; do
  if "$readelf" -d "$lib" | grep -E '\(FLAGS\).*STATIC_TLS' >/dev/null; then
    echo "$lib uses the static TLS model (FLAGS STATIC_TLS): it cannot be loaded with dlopen reliably"
    fail=1
  fi
done
if [ "$fail" = 0 ]; then
  echo "no static TLS in: $*"
fi
exit "$fail"
