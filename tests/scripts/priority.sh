#!/usr/bin/env bash
# The compiles and emulated tests the test command runs beside its tests are below them in the
# scheduler: at nice 15 (the builds a stage waits on) or 19 (the device stage) and in the idle
# I/O class, in a session of their own whose scheduling group (where the kernel groups sessions)
# takes the same priority, since a nice value ranks processes only inside their session. Their
# exit status is the command's, and they end when the script that started them is ended (by a
# signal to its pid, or by Ctrl-C).
#   tests/scripts/priority.sh
set -euo pipefail
project=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d)
runner_pid=""
cleanup() {
  [ -z "$runner_pid" ] || kill -KILL "$runner_pid" 2>/dev/null || true
  [ ! -s "$work/work.pid" ] || kill -KILL "$(cat "$work/work.pid")" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# shellcheck source=tests/scripts/checks.sh
source "$project/tests/scripts/checks.sh"
# shellcheck source=scripts/lib/priority.sh
source "$project/scripts/lib/priority.sh"

# What a lowered command sees of itself: its nice value, I/O class, session and group.
# shellcheck disable=SC2016 # expanded by the lowered shell
describe='echo "nice=$(nice)"; echo "io=$(ionice -p $$)"; echo "sid=$(ps -o sid= -p $$ | tr -d " ")"
  [ ! -r /proc/self/autogroup ] || echo "group=$(cat /proc/self/autogroup)"'
own_sid=$(ps -o sid= -p $$ | tr -d ' ')
# A nice value adds to the caller's (the device stage runs this test already lowered).
own_nice=$(nice)
for level in at_low_priority:15 at_lowest_priority:19; do
  set -- "${level%:*}" "${level#*:}"
  seen=$("$1" sh -c "$describe")
  nice=$((own_nice + $2 > 19 ? 19 : own_nice + $2))
  grep -qx "nice=$nice" <<<"$seen" || fail "$1 runs at another nice value than $nice: $seen"
  grep -qx "io=idle" <<<"$seen" || fail "$1 runs outside the idle I/O class: $seen"
  [ "$(sed -n 's/^sid=//p' <<<"$seen")" != "$own_sid" ] || fail "$1 runs in its caller's session"
  if [ -w /proc/self/autogroup ]; then
    grep -Eq "^group=/autogroup-[0-9]+ nice $2\$" <<<"$seen" ||
      fail "$1 leaves its session's scheduling group at another priority: $seen"
  fi
done

status=0
at_low_priority sh -c 'exit 3' || status=$?
[ "$status" -eq 3 ] || fail "a lowered command's status 3 came back as $status"

# A runner that ends its lowered work with itself, as the test command and the device build do.
cat >"$work/runner" <<'RUNNER'
#!/usr/bin/env bash
set -euo pipefail
source "$1/scripts/lib/priority.sh"
trap end_lowered EXIT
at_lowest_priority bash -c 'sleep 300 & echo $! >"$1/work.pid"; wait' _ "$2"
RUNNER
chmod +x "$work/runner"
for signal in TERM INT; do
  rm -f "$work/work.pid"
  # A job of its own takes Ctrl-C's signal as from a terminal (a plain background one ignores it).
  set -m
  "$work/runner" "$project" "$work" >"$work/runner.log" 2>&1 &
  runner_pid=$!
  set +m
  eventually 30 test -s "$work/work.pid" || fail "the runner's lowered command did not start"
  kill "-$signal" -- "-$runner_pid"
  wait "$runner_pid" || true
  runner_pid=""
  eventually 30 ended "$(cat "$work/work.pid")" ||
    fail "the lowered work $(cat "$work/work.pid") outlived its runner ($signal)"
done
echo "lowered work runs below the tests, in a group of its own, and ends with its runner"
