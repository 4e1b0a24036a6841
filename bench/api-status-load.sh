#!/usr/bin/env bash
# Requests per second of GET /api/status on middleware-sim (security on, a valid token) against
# board-sim, and of a bare server of the same HTTP library, limits and socket options answering
# a constant body of the same size, measured in one run with wrk, with the median latency of each.
#   bench/api-status-load.sh [BUILD_DIR] [DURATION_SECONDS] [CONNECTIONS] [ROUNDS]
# With several rounds the two servers take turns and each keeps its best round (the one that
# other work on the machine disturbed least).
# Goals: the service reaches at least 0.9 of the bare server's rate, its p50 is under 1 ms.
# With VT_BENCH_RESULTS set to a file, the figures are also appended to it as NAME=VALUE lines
# (bench/run reads them).
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(realpath "${1:-build}")
duration=${2:-10}
connections=${3:-8}
rounds=${4:-1}

command -v wrk >/dev/null || { echo "wrk is missing (apt-get install wrk)" >&2; exit 1; }
for binary in middleware-sim board-sim bench/bare-http-server; do
  [ -x "$build/$binary" ] || { echo "$build/$binary is missing: build it first" >&2; exit 1; }
done

sandbox=$(mktemp -d /tmp/vt-api-load.XXXXXX)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$sandbox"
}
trap cleanup EXIT

# shellcheck source=tests/support/claim-ports.sh
source tests/support/claim-ports.sh
# The service's HTTP and UDP ports and the bare server's, claimed until the script ends.
claim_ports 3 || { echo "no ports claimed" >&2; exit 1; }
service_port=${claimed_ports[0]}
bare_port=${claimed_ports[2]}
wait_for() {
  for _ in $(seq 200); do
    curl -s -o /dev/null "$1" && return 0
    sleep 0.1
  done
  echo "no answer from $1" >&2
  return 1
}

sim/prepare-sandbox.sh "$sandbox/root" >/dev/null
sim/prepare-workdir.sh "$sandbox/work" "$sandbox/bin" >/dev/null
export VT_SANDBOX_ROOT="$sandbox/root"
export PATH="$sandbox/bin:$PATH"
"$build/board-sim" --root "$sandbox/root" >"$sandbox/board-sim.log" 2>&1 &
pids+=($!)
for _ in $(seq 100); do [ -e "$sandbox/root/dev/ttyS0" ] && break; sleep 0.1; done

(cd "$sandbox/work" && exec "$build/middleware-sim" --root "$sandbox/root" \
  --http-port "$service_port" --udp-port "${claimed_ports[1]}") >"$sandbox/service.log" 2>&1 &
pids+=($!)
service="http://127.0.0.1:$service_port"
wait_for "$service/api/version"

curl -sf -o /dev/null -H 'Content-Type: application/json' \
  -d '{"enabled": true, "user": "bench", "password": "bench-password"}' \
  "$service/api/settings/security"
token=$(curl -sf -H 'Content-Type: application/json' \
  -d '{"user": "bench", "password": "bench-password"}' "$service/api/auth/login" |
  python3 -c 'import json, sys; print(json.load(sys.stdin)["token"])')
size=$(curl -sf -H "x-access-token: $token" "$service/api/status" | wc -c)

"$build/bench/bare-http-server" "$bare_port" "$size" &
pids+=($!)
bare="http://127.0.0.1:$bare_port"
wait_for "$bare/api/status"

# Prints "REQUESTS_PER_SECOND P50_MILLISECONDS" (wrk's latency table gives us, ms or s).
load() {
  wrk -t2 -c"$connections" -d"${duration}s" --latency -H "x-access-token: $token" \
    "$1/api/status" |
    awk '/Requests\/sec:/ { rate = $2 }
      $1 == "50%" {
        value = $2 + 0
        if ($2 ~ /us$/) value /= 1000; else if ($2 ~ /ms$/) value *= 1; else if ($2 ~ /s$/) value *= 1000
        p50 = value
      }
      END { printf "%s %.3f\n", rate, p50 }'
}
service_rate=0 bare_rate=0
for _ in $(seq "$rounds"); do
  read -r rate p50 < <(load "$service")
  if python3 -c "import sys; sys.exit(0 if $rate > $service_rate else 1)"; then
    service_rate=$rate service_p50=$p50
  fi
  read -r rate p50 < <(load "$bare")
  if python3 -c "import sys; sys.exit(0 if $rate > $bare_rate else 1)"; then
    bare_rate=$rate bare_p50=$p50
  fi
done
ratio=$(python3 -c "print(f'{$service_rate / $bare_rate:.2f}')")
echo "GET /api/status, $connections connections, best of $rounds x ${duration}s each, body $size bytes:"
echo "  middleware-sim (security on): $service_rate requests/s, p50 $service_p50 ms"
echo "  bare server:                  $bare_rate requests/s, p50 $bare_p50 ms"
echo "  ratio: $ratio (goal >= 0.9), service p50 goal < 1 ms"
if [ -n "${VT_BENCH_RESULTS:-}" ]; then
  printf '%s\n' "api_body=$size" "api_service_rate=$service_rate" "api_service_p50=$service_p50" \
    "api_bare_rate=$bare_rate" "api_bare_p50=$bare_p50" "api_ratio=$ratio" >>"$VT_BENCH_RESULTS"
fi
