#!/usr/bin/env bash
# CI stage: the library, the transports and the whole suite cross-built for
# s390x and run big-endian under qemu-user.
set -euo pipefail
cd "$(dirname "$0")/../.."
source scripts/lib.sh
stage "big-endian: cross build and tests for s390x under qemu"
exec scripts/cross-check s390x build-s390x
