#!/usr/bin/env bash
# CI stage: the whole suite under valgrind memcheck, no error and no leak.
set -euo pipefail
cd "$(dirname "$0")/../.."
source scripts/lib.sh
stage "memory: the whole suite under valgrind memcheck"
exec scripts/valgrind-check build-valgrind
