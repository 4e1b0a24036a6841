#!/usr/bin/env bash
# The cross-built middleware-sim, run under qemu as an ARM1176, against the native board-sim in
# a fresh sandbox: it answers the status, serves the web interface and the webcam picture, and
# ends cleanly on SIGTERM.
#   tests/arm/status-under-emulation.sh ARM_BUILD_DIR HOST_BUILD_DIR SYSROOT
set -euo pipefail
usage="usage: status-under-emulation.sh ARM_BUILD_DIR HOST_BUILD_DIR SYSROOT"
arm_build=$(realpath "${1:?$usage}")
host_build=$(realpath "${2:?$usage}")
sysroot=$(realpath "${3:?$usage}")
project=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d)
# board-sim reads the firmware version from res/, as from scripts/run-sim.
cd "$project"

board_pid=""
service_pid=""
cleanup() {
  local pid
  for pid in $service_pid $board_pid; do
    kill -KILL "$pid" 2>/dev/null || true
  done
  rm -rf "$work"
}
trap cleanup EXIT

# shellcheck source=tests/scripts/checks.sh
source "$project/tests/scripts/checks.sh"

arm-linux-gnueabi-readelf -h "$arm_build/middleware-sim" | grep -q 'Machine: *ARM' ||
  fail "$arm_build/middleware-sim is not an ARM binary"

"$project/sim/prepare-sandbox.sh" "$work/root"
"$project/sim/prepare-workdir.sh" "$work/work" "$work/bin"
"$host_build/board-sim" --write-image "$work/root/qzr/res/firmware.hex" >/dev/null
printf 'picture' >"$work/root/webcam/webcam.jpg"

"$host_build/board-sim" --root "$work/root" >"$work/board-sim.log" 2>&1 &
board_pid=$!
eventually 10 test -e "$work/root/dev/ttyS0" || fail "board-sim did not open its serial line"

claim_ports 2 || fail "no ports claimed"
http_port=${claimed_ports[0]}
udp_port=${claimed_ports[1]}

(cd "$work/work" && PATH="$work/bin:$PATH" VT_SANDBOX_ROOT="$work/root" exec qemu-arm-static \
  -cpu arm1176 -L "$sysroot" "$arm_build/middleware-sim" --root "$work/root" \
  --http-port "$http_port" --udp-port "$udp_port") >"$work/service.log" 2>&1 &
service_pid=$!

get() { curl -sS --max-time 10 -o "$work/body" -w '%{http_code} %{content_type}' "http://127.0.0.1:$http_port$1"; }
serves_index() { [ "$(get / 2>/dev/null)" = "200 text/html" ]; }
serving_eventually 120 "$service_pid" "$work/service.log" serves_index || fail "the service under emulation does not serve / (got '$(get / 2>&1)')"
grep -q '<title>Veltrano grow box</title>' "$work/body" || fail "/ is not the web interface"
[ "$(get /webcam)" = "200 image/jpeg" ] || fail "GET /webcam"
[ "$(cat "$work/body")" = picture ] || fail "/webcam is not the sandbox's picture"
grep -q '^CONN DONE$' "$work/service.log" || fail "the service did not connect to the board"
[ "$(get /api/status)" = "200 text/json" ] || fail "GET /api/status"
grep -q '"temperature":' "$work/body" || fail "/api/status holds no temperature: $(cat "$work/body")"

kill -TERM "$service_pid"
stopped() { ! kill -0 "$service_pid" 2>/dev/null; }
eventually 60 stopped || fail "the service did not end within 60 s of SIGTERM"
status=0
wait "$service_pid" || status=$?
service_pid=""
[ "$status" -eq 0 ] || fail "the service ended with status $status after SIGTERM"
grep -q '^MIDDLEWARE EXITING$' "$work/service.log" || fail "no orderly shutdown"
echo "ARM middleware-sim answered /api/status, served / and /webcam under qemu and ended cleanly on SIGTERM"
