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
