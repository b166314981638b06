#!/usr/bin/env bash
# CI stage: builds the libFuzzer targets with clang 14, ASan and UBSan, and
# runs each for a bounded time from its committed seed corpus. New inputs go
# to a scratch folder in the build, never into tests/fuzz/corpus/. A crash, a
# sanitizer report, a leak or a failed invariant fails the stage and leaves
# the input in build-fuzz/artifacts/.
#
# FUZZ_SECONDS (default 25) is the time per target.
set -euo pipefail
cd "$(dirname "$0")/../.."
source scripts/lib.sh

ensure_packages cmake ninja-build pkg-config libglib2.0-dev libjson-glib-dev clang-14 \
  libclang-rt-14-dev

seconds=${FUZZ_SECONDS:-25}
jobs=$(nproc)
[ "$jobs" -gt 6 ] && jobs=6

stage "fuzz build (clang 14, libFuzzer, ASan, UBSan)"
cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 \
  -DCALLHOME_FUZZ=ON -DCALLHOME_BUILD_TESTS=OFF -DCALLHOME_WERROR=ON >/dev/null
cmake --build build-fuzz -j "$jobs" --target callhome_fuzzers

mkdir -p build-fuzz/artifacts build-fuzz/logs
# GLib's slice allocator would hide list nodes from the leak checker.
export G_SLICE=always-malloc
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:strict_string_checks=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

summary=()
failed=0
for corpus in tests/fuzz/corpus/*/; do
  target=$(basename "$corpus")
  binary=build-fuzz/tests/fuzz/fuzz_$target
  if [ ! -x "$binary" ]; then
    printf 'no fuzz target for corpus %s\n' "$corpus" >&2
    exit 1
  fi
  stage "fuzzing $target for ${seconds}s"
  scratch=build-tests/fuzz/corpus/$target
  rm -rf "$scratch"
  mkdir -p "$scratch"
  log=build-fuzz/logs/$target.log
  status=0
  "$binary" -max_total_time="$seconds" -max_len=8192 -timeout=10 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="build-fuzz/artifacts/$target-" \
    "$scratch" "$corpus" >"$log" 2>&1 || status=$?
  seed_cov=$(sed -nE 's/^#[0-9]+[[:space:]]+INITED .*cov: ([0-9]+) .*/\1/p' "$log" | head -n 1)
  done_line=$(grep -E '^#[0-9]+[[:space:]]+DONE' "$log" | tail -n 1 || true)
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log")
  cov=$(sed -nE 's/.* cov: ([0-9]+) ft: ([0-9]+) corp: ([0-9]+).*/cov \1, features \2, corpus \3/p' \
    <<<"$done_line")
  cov="${cov:-?} (seeds: cov ${seed_cov:-?})"
  if [ "$status" -ne 0 ]; then
    failed=1
    tail -n 60 "$log"
    summary+=("$(printf '%-24s FAILED (exit %s), see %s and build-fuzz/artifacts/' \
      "$target" "$status" "$log")")
  else
    summary+=("$(printf '%-24s %10s execs  %7s/s  %s' "$target" "${execs:-?}" "${rate:-?}" \
      "${cov:-?}")")
  fi
done

stage "fuzz summary (${seconds}s per target)"
printf '%s\n' "${summary[@]}"
[ "$failed" -eq 0 ]
