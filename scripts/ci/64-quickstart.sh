#!/usr/bin/env bash
# CI stage: the quick start (docs/quickstart.md) runs as written, through
# scripts/quickstart, from a build folder of its own that it builds from
# scratch as a new user's first run would, and leaves the checkout as it
# found it: no file made, changed or removed outside the ignored build*/.
set -euo pipefail
cd "$(dirname "$0")/../.."
source scripts/lib.sh

build="build-quickstart"
before=$(git status --porcelain --untracked-files=all)
rm -rf "$build"
timeout 900 scripts/quickstart "$build"
after=$(git status --porcelain --untracked-files=all)
if [ "$after" != "$before" ]; then
  echo "FAIL: the quick start changed the checkout:" >&2
  diff <(printf '%s\n' "$before") <(printf '%s\n' "$after") >&2 || true
  exit 1
fi
[ -z "$after" ] || echo "note: the checkout had changes before the quick start; none were added"
stage "quick start ran as written and left the checkout as it was"
