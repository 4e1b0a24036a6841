#!/usr/bin/env bash
# The systemd unit of the device package: systemd's analyzer takes every line of it without a
# complaint, and it holds the limits and protections the service is meant to run under.
#   tests/scripts/unit-file.sh [UNIT]   (default: packaging/middleware.service)
# The analyzer sees the unit installed in a scratch root holding the binary it starts and the
# machine's own system units; a copy with a broken line must be reported, so that the check
# itself is known to work.
set -euo pipefail
project=$(cd "$(dirname "$0")/../.." && pwd)
unit=$(realpath "${1:-$project/packaging/middleware.service}")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

command -v systemd-analyze >/dev/null || fail "no systemd-analyze (scripts/install-deps installs it)"

root=$work/root
mkdir -p "$root/opt/veltrano" "$root/etc/systemd/system" "$root/lib/systemd"
printf '#!/bin/sh\n' >"$root/opt/veltrano/middleware"
chmod 755 "$root/opt/veltrano/middleware"
cp -a /lib/systemd/system "$root/lib/systemd/system"

# verify NAME: the analyzer's findings about the unit NAME in the scratch root ("" when none).
# Values it cannot use are only warned about ("..., ignoring"), with its exit status still 0.
verify() {
  local status=0
  systemd-analyze verify --root="$root" "$1" >"$work/out" 2>&1 || status=$?
  if [ "$status" -ne 0 ]; then
    cat "$work/out"
  else
    grep -F "$1" "$work/out" || true
  fi
}

cp "$unit" "$root/etc/systemd/system/middleware.service"
findings=$(verify middleware.service)
[ -z "$findings" ] || fail "systemd-analyze verify: $findings"

sed -e '/^\[Service\]/a MemoryMax=128 megabytes' "$unit" >"$root/etc/systemd/system/broken.service"
[ -n "$(verify broken.service)" ] || fail "a broken unit passed the analyzer"

# want KEY=VALUE: the unit sets KEY to exactly VALUE.
want() {
  grep -qx "$1" "$unit" || fail "the unit lacks $1"
}
want 'MemoryMax=128M'
want 'LimitNOFILE=1024'
want 'Restart=always'
want 'StartLimitIntervalSec=0'
want 'NoNewPrivileges=yes'
want 'ProtectHome=yes'
want 'ProtectSystem=full'
grep -qx 'RestartSec=[1-9][0-9]*' "$unit" || fail "the unit has no RestartSec"
# Every device path the service writes under a protected tree, and its data.
paths=$(sed -n 's/^ReadWritePaths=//p' "$unit")
for path in /data /tmp /etc; do
  [[ " $paths " == *" $path "* || " $paths " == *" -$path "* ]] ||
    fail "ReadWritePaths lacks $path: $paths"
done
echo "unit verified by systemd-analyze; limits and protections in place"
