# shellcheck shell=bash
# Shared by the shell tests (sourced): fail with the logs of the test's $work directory, and
# event-driven waits with a bound.

# fail TEXT: says what failed, shows the end of every log in $work, and ends the test.
# shellcheck disable=SC2154 # $work is the sourcing test's own directory
fail() {
  echo "FAIL: $*" >&2
  for log in "$work"/*.log; do
    [ -e "$log" ] && { echo "--- $log" >&2; tail -n 40 "$log" >&2; }
  done
  exit 1
}

# eventually SECONDS COMMAND...: polls every 0.1 s until the command succeeds.
eventually() {
  local tries=$(($1 * 10))
  shift
  while ! "$@"; do
    tries=$((tries - 1))
    [ "$tries" -gt 0 ] || return 1
    sleep 0.1
  done
}

# shellcheck source=tests/support/claim-ports.sh
source "$(dirname "${BASH_SOURCE[0]}")/../support/claim-ports.sh"

# serving_eventually SECONDS PID LOG COMMAND...: like eventually, for a service started as PID
# with its console in LOG, but fails at once when the process has ended or LOG says it cannot
# listen on a port: then waiting longer cannot help.
serving_eventually() {
  local seconds=$1 pid=$2 log=$3
  shift 3
  eventually "$seconds" ready_or_hopeless "$pid" "$log" "$@" && "$@"
}
ready_or_hopeless() {
  local pid=$1 log=$2
  shift 2
  "$@" || ended "$pid" || grep -q "cannot listen" "$log" 2>/dev/null
}
