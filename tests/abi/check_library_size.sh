#!/usr/bin/env bash
# Checks that the library, stripped as it is shipped, fits the device's
# budget: LIMIT bytes of file.
# usage: check_library_size.sh STRIP LIB LIMIT
set -euo pipefail
strip=$1 lib=$2 limit=$3
stripped=$(mktemp)
trap 'rm -f "$stripped"' EXIT
"$strip" -o "$stripped" "$lib"
size=$(stat -c %s "$stripped")
if [ "$size" -gt "$limit" ]; then
  echo "$(basename "$lib") is $size bytes stripped, over its limit of $limit by $((size - limit))"
  exit 1
fi
echo "$(basename "$lib") is $size bytes stripped ($((limit - size)) under the limit of $limit)"
