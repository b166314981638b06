#!/usr/bin/env bash
# CI stage: a Release build (-O3, as ./scripts/bench builds) of the library,
# the transports, the tools and the benchmarks, with warnings as errors: GCC
# warns at -O3 of what it does not see at the suite's -O2. Built, not run;
# the tests are left out to keep the stage short (the suite builds and runs
# in scripts/check).
set -euo pipefail
cd "$(dirname "$0")/../.."
source scripts/lib.sh
ensure_packages cmake ninja-build g++ pkg-config libglib2.0-dev libjson-glib-dev help2man scdoc \
  libsoup-3.0-dev libbenchmark-dev valgrind
stage "Release build, warnings as errors (build-release/)"
cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release -DCALLHOME_WERROR=ON \
  -DCALLHOME_BUILD_TESTS=OFF >/dev/null
cmake --build build-release -j "$(nproc)"
