# shellcheck shell=bash
# Shared helpers of the project's scripts (sourced, not run).

stage() { printf '\n==> %s\n' "$*"; }

# Installs the Debian packages that are not installed yet.
ensure_packages() {
  local missing=()
  local pkg
  for pkg in "$@"; do
    dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" ||
      missing+=("$pkg")
  done
  if [ "${#missing[@]}" -gt 0 ]; then
    stage "installing ${missing[*]}"
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq
    apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
  fi
}

# Waits up to 10 s for a callhome-sim that writes its events into EVENTS to
# say it is ready. Fails with a line on stderr when the process PID ended
# first (its standard error, ERRORS, is shown) or the time ran out.
# usage: wait_sim_ready EVENTS PID [ERRORS]
wait_sim_ready() {
  local events=$1 pid=$2 errors=${3:-}
  local _
  for _ in $(seq 100); do
    grep -q '"event":"ready"' "$events" 2>/dev/null && return 0
    if ! kill -0 "$pid" 2>/dev/null; then
      echo "callhome-sim ended before it was ready; its errors:" >&2
      [ -n "$errors" ] && cat "$errors" >&2
      return 1
    fi
    sleep 0.1
  done
  echo "callhome-sim was not ready within 10 s (events in $events)" >&2
  return 1
}
