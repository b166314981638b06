#!/usr/bin/env bash
# CI stage: the library, the transports and the whole suite cross-built for
# i686 and run 32-bit on this machine through the target's loader.
set -euo pipefail
cd "$(dirname "$0")/../.."
source scripts/lib.sh
stage "32-bit: cross build and tests for i686"
exec scripts/cross-check i686 build-i686
