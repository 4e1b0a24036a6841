#!/usr/bin/env bash
# A script that runs tests through scripts/lib/session.sh leaves none of them behind: when the
# script is ended by a signal to its own pid (as scripts/test ends a stage), by Ctrl-C, or its
# command ends while something it started still runs, everything the command started ends too.
#   tests/scripts/session.sh
set -euo pipefail
project=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d)
runner_pid=""
cleanup() {
  [ -z "$runner_pid" ] || kill -KILL "$runner_pid" 2>/dev/null || true
  [ ! -s "$work/test.pid" ] || kill -KILL "$(cat "$work/test.pid")" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# shellcheck source=tests/scripts/checks.sh
source "$project/tests/scripts/checks.sh"

# A runner whose command starts a "test" (a long sleep, its pid in $work/test.pid) in the
# background and then waits for it, or ends at once when told to.
cat >"$work/runner" <<'RUNNER'
#!/usr/bin/env bash
set -euo pipefail
source "$1/scripts/lib/session.sh"
in_session bash -c 'sleep 300 & echo $! >"$1/test.pid"; [ "$2" = leave ] || wait' _ "$2" "$3"
RUNNER
chmod +x "$work/runner"

test_gone() { ended "$(cat "$work/test.pid")"; }

for how in TERM INT leave; do
  rm -f "$work/test.pid"
  # Started as a job of its own, the runner takes Ctrl-C's signal as from a terminal (a plain
  # background command ignores it).
  set -m
  "$work/runner" "$project" "$work" "$how" >"$work/runner.log" 2>&1 &
  runner_pid=$!
  set +m
  eventually 30 test -s "$work/test.pid" || fail "the runner's command did not start its test"
  if [ "$how" != leave ]; then
    ! test_gone || fail "the test ended before the runner did"
    kill "-$how" -- "-$runner_pid"
  fi
  wait "$runner_pid" || true
  runner_pid=""
  eventually 30 test_gone || fail "the test $(cat "$work/test.pid") outlived its runner ($how)"
done
echo "tests started through a session end with their runner"
