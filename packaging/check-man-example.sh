#!/usr/bin/env bash
# Runs the example program of libcallhome(3) as a reader would: first with
# nothing serving its runtime directory, where it must fail and say why in
# one line, then against callhome-sim, where the alert gets status 0.
# usage: check-man-example.sh EXAMPLE CALLHOME_SIM
# Both run behind the words of CALLHOME_TOOL_WRAPPER when it is set (the
# valgrind stage puts valgrind there).
set -euo pipefail
example=$1
sim=$2
dir=$(mktemp -d)
sim_pid=""
cleanup() {
  [ -z "$sim_pid" ] || kill "$sim_pid" 2>/dev/null || true
  rm -rf "$dir"
}
trap cleanup EXIT
export VESK_LOCAL_DIR=$dir/run
fail() { echo "FAIL: $*"; exit 1; }
read -ra wrapper <<<"${CALLHOME_TOOL_WRAPPER:-}"

mkdir -m 700 "$VESK_LOCAL_DIR"
status=0
"${wrapper[@]}" "$example" >"$dir/out" 2>"$dir/err" || status=$?
[ "$status" = 1 ] || fail "with no simulator the example exits $status, not 1"
grep -q '(no_peer): nobody serves' "$dir/err" || fail "no cause named: $(cat "$dir/err")"
echo "without a simulator: $(cat "$dir/err")"

"${wrapper[@]}" "$sim" </dev/null >"$dir/sim.jsonl" 2>"$dir/sim.err" &
sim_pid=$!
for _ in $(seq 600); do grep -q '"event":"ready"' "$dir/sim.jsonl" && break; sleep 0.05; done
grep -q '"event":"ready"' "$dir/sim.jsonl" || fail "callhome-sim did not start: $(cat "$dir/sim.err")"
"${wrapper[@]}" "$example" >"$dir/out" 2>"$dir/err" || fail "against callhome-sim: $(cat "$dir/err")"
grep -q '^alert: status 0, "OK"$' "$dir/out" || fail "unexpected output: $(cat "$dir/out")"
grep -q '"FAN-0042"' "$dir/sim.jsonl" || fail "the simulator did not see the FRU detail"
echo "against callhome-sim: $(cat "$dir/out")"
