#!/usr/bin/env bash
# The device build's emulator wrapper (cmake/qemu-arm1176.sh), with a stand-in for qemu that
# prints what it was given: started directly and through the PROGRAM.qemu link a program runs
# itself again by, qemu gets the ARM1176, the sysroot, the program and its arguments, and runs
# with GLib's slices taken from malloc (else a command started right after threads were joined
# can hang in the forked emulator).
#   tests/scripts/emulator-wrapper.sh
set -euo pipefail
project=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

mkdir -p "$work/bin" "$work/sysroot" "$work/build"
cat >"$work/bin/qemu-arm-static" <<'EOF'
#!/bin/sh
printf 'G_SLICE=%s\n' "${G_SLICE-unset}"
printf 'arg=%s\n' "$@"
EOF
chmod 755 "$work/bin/qemu-arm-static"
program=$work/build/unit_tests
: >"$program"

# check HOW OUTPUT: OUTPUT is what the stand-in printed for the run started HOW.
check() {
  local how=$1 output=$2
  grep -qx 'G_SLICE=always-malloc' <<<"$output" ||
    fail "$how: qemu runs without G_SLICE=always-malloc: $output"
  local expected
  expected=$(printf 'arg=%s\n' -cpu arm1176 -L "$work/sysroot" -0 "$program.qemu" "$program" \
    --one 'two words')
  [ "$(grep '^arg=' <<<"$output")" = "$expected" ] ||
    fail "$how: qemu was given other arguments: $output"
}

direct=$(env -u G_SLICE PATH="$work/bin:$PATH" \
  "$project/cmake/qemu-arm1176.sh" "$work/sysroot" "$program" --one 'two words')
check "started directly" "$direct"

[ -L "$program.qemu" ] || fail "no $program.qemu link was made"
again=$(env -u G_SLICE PATH="$work/bin:$PATH" VT_ARM_SYSROOT="$work/sysroot" \
  "$program.qemu" --one 'two words')
check "run again through $program.qemu" "$again"

echo "PASS: the emulator wrapper"
