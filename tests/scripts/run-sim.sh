#!/usr/bin/env bash
# scripts/run-sim as a grower meets it: a taken port is reported before anything is built or
# started; the sandbox outlives a run and --fresh starts over; SIGTERM or SIGINT sent to the
# script's own process (not to its group) ends the service and board-sim too, also when the
# script was started in the background without job control; the console is kept in
# SANDBOX/middleware.log; a reboot from the page restarts the service.
#   tests/scripts/run-sim.sh BUILD_DIR
set -euo pipefail
build=$(realpath "${1:?usage: run-sim.sh BUILD_DIR}")
project=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d)
sandbox=$work/sandbox
# Job control gives each started run-sim a process group of its own and keeps SIGINT from being
# ignored in it, as it is for a run-sim started from a terminal.
set -m

run_pid=""
helper_pid=""
# Processes started for this sandbox (board-sim and middleware-sim name its root).
# Read with builtins only: the waits below call this many times a second, and two programs
# started per process of a busy machine made each call take seconds under load.
sandbox_pids() {
  local cmdline arguments
  for cmdline in /proc/[0-9]*/cmdline; do
    mapfile -d '' -t arguments 2>/dev/null <"$cmdline" || continue
    if [[ "${arguments[*]}" == *"--root $sandbox/root"* ]]; then
      cmdline=${cmdline#/proc/}
      echo "${cmdline%/cmdline}"
    fi
  done
}
cleanup() {
  local pid
  for pid in $run_pid $helper_pid $(sandbox_pids); do
    kill -KILL "$pid" 2>/dev/null || true
  done
  rm -rf "$work"
}
trap cleanup EXIT

# shellcheck source=tests/scripts/checks.sh
source "$(dirname "$0")/checks.sh"

# holds_port tcp|udp: a helper process that holds the test's spare port as that kind; prints
# the port once it holds it.
holds_port() {
  rm -f "$work/port"
  /usr/bin/python3 -c '
import socket, sys, time
kind = socket.SOCK_STREAM if sys.argv[1] == "tcp" else socket.SOCK_DGRAM
s = socket.socket(socket.AF_INET, kind)
s.bind(("0.0.0.0", int(sys.argv[2])))
if kind == socket.SOCK_STREAM:
    s.listen()
print(s.getsockname()[1], flush=True)
time.sleep(600)' "$1" "$spare_port" >"$work/port" &
  helper_pid=$!
  eventually 10 test -s "$work/port" || fail "no helper port"
}
# The service's ports, claimed for the whole test: no other test is handed them while this one
# starts and restarts the service.
claim_ports 3 || fail "no ports claimed"
http_port=${claimed_ports[0]}
udp_port=${claimed_ports[1]}
# Held by a helper where a test needs a port taken.
spare_port=${claimed_ports[2]}

# --- A taken port is reported before anything is built or started ---------------------------
for kind in tcp udp; do
  if [ "$kind" = tcp ]; then
    other=$udp_port
    holds_port tcp
    taken=$(cat "$work/port")
    ports=(--http-port "$taken" --udp-port "$other")
  else
    other=$http_port
    holds_port udp
    taken=$(cat "$work/port")
    ports=(--http-port "$other" --udp-port "$taken")
  fi
  status=0
  VT_BUILD_DIR="$work/never-built" "$project/scripts/run-sim" "${ports[@]}" "$sandbox" \
    >"$work/taken.log" 2>&1 || status=$?
  kill "$helper_pid"
  wait "$helper_pid" 2>/dev/null || true
  helper_pid=""
  [ "$status" -eq 1 ] || fail "a taken $kind port gave exit status $status"
  grep -q "port $taken .*already in use" "$work/taken.log" || fail "the taken $kind port was not named"
  [ ! -e "$work/never-built" ] || fail "a build started although the $kind port was taken"
  [ ! -e "$sandbox" ] || fail "a sandbox was laid out although the $kind port was taken"
done

# --- Runs that keep the sandbox and stop on a signal to the script ------------------------
listening() { (exec 3<>"/dev/tcp/127.0.0.1/$http_port") 2>/dev/null; }
gone() { [ -z "$(sandbox_pids)" ] && ! kill -0 "$run_pid" 2>/dev/null; }

start_run() {
  VT_BUILD_DIR="$build" "$project/scripts/run-sim" --http-port "$http_port" --udp-port "$udp_port" \
    "$@" "$sandbox" >"$work/run.log" 2>&1 &
  run_pid=$!
  serving_eventually 120 "$run_pid" "$work/run.log" listening ||
    fail "the service did not listen on port $http_port"
  [ -n "$(sandbox_pids)" ] || fail "no board-sim or service runs for the sandbox"
}
# stop_run SIGNAL EXPECTED_STATUS: the signal goes to the script's own pid only.
stop_run() {
  kill -"$1" "$run_pid"
  eventually 60 gone || fail "SIG$1 to run-sim left $(sandbox_pids) running"
  local status=0
  wait "$run_pid" || status=$?
  run_pid=""
  [ "$status" -eq "$2" ] || fail "run-sim ended by SIG$1 with status $status"
  grep -q "MIDDLEWARE EXITING" "$work/run.log" || fail "the service did not shut down in order"
}

start_run
grep -q -- "--fresh" "$work/run.log" || fail "the run does not mention --fresh"
echo "the grower's notes" >"$sandbox/root/data/marker"
stop_run TERM 143

start_run
[ -e "$sandbox/root/data/marker" ] || fail "a second run deleted the sandbox"
[ -e "$sandbox/root/data/settings.local.json" ] || fail "the settings of the last run are gone"
stop_run INT 130

# --jobs is taken (a wrong one ends run-sim with status 2 before it serves anything).
start_run --fresh --jobs 2
[ ! -e "$sandbox/root/data/marker" ] || fail "--fresh kept the old sandbox"
# The reboot stand-in makes run-sim start the service again, as the box would come back.
curl -fsS -X POST -d '{}' "http://127.0.0.1:$http_port/api/settings/reboot" >/dev/null || fail "the reboot was not taken"
eventually 60 grep -q "the box reboots; restarting the service" "$work/run.log" || fail "run-sim did not restart after a reboot"
eventually 120 listening || fail "the service did not come back after the reboot"
stop_run TERM 143
[ "$(grep -c "MIDDLEWARE EXITING" "$sandbox/middleware.log")" -ge 2 ] || fail "middleware.log lacks the service's console"

# Without job control a background job starts with SIGINT ignored; run-sim must still stop on it.
set +m
start_run
stop_run INT 130
set -m
echo "run-sim: all checks passed"
