#!/usr/bin/env bash
# The device package built by scripts/package holds exactly the stripped ARMv6 binary, res/
# with its scripts still executable, and the systemd unit, and its postinst enables the unit.
#   tests/arm/package-contents.sh BUILD_DIR (a cross build made by scripts/build-arm)
set -euo pipefail
build=$(realpath "${1:?usage: package-contents.sh BUILD_DIR}")
project=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

deb=$("$project/scripts/package" "$build" "$work")
[ -f "$deb" ] || fail "scripts/package made no package"

# The files, against what the source tree says they must be.
dpkg-deb -c "$deb" >"$work/listing"
awk '$1 !~ /^d/ { print $6 }' "$work/listing" | sort >"$work/files"
{
  echo ./opt/veltrano/middleware
  echo ./lib/systemd/system/middleware.service
  (cd "$project" && find res -type f -printf './opt/veltrano/%p\n')
} | sort >"$work/expected"
diff -u "$work/expected" "$work/files" || fail "the package's files differ from the expected list"
for script in "$project"/res/scripts/*.sh; do
  grep -q "^-rwxr-xr-x .* ./opt/veltrano/res/scripts/$(basename "$script")\$" "$work/listing" ||
    fail "res/scripts/$(basename "$script") is not executable in the package"
done
grep -q '^-rwxr-xr-x root/root .* ./opt/veltrano/middleware$' "$work/listing" ||
  fail "the binary is not an executable owned by root"

# The control fields and the maintainer script.
field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = veltrano-middleware ] || fail "Package: $(field Package)"
[ "$(field Architecture)" = armel ] || fail "Architecture: $(field Architecture)"
version=$(sed -n 's/.*"version" *: *"\([^"]*\)".*/\1/p' "$project/res/mwversion.json")
[ "$(field Version)" = "$version" ] || fail "Version $(field Version), res/mwversion.json $version"
for package in libc6 libstdc++6 libgcc-s1 zlib1g systemd; do
  [[ ", $(field Depends), " == *", $package, "* ]] || fail "Depends lacks $package: $(field Depends)"
done
# The HTTP library is built into the binary.
[[ "$(field Depends)" != *httplib* ]] || fail "Depends names an HTTP library: $(field Depends)"
dpkg-deb -e "$deb" "$work/control"
[ -x "$work/control/postinst" ] || fail "no executable postinst"
grep -q '^ *systemctl enable middleware.service$' "$work/control/postinst" ||
  fail "the postinst does not enable the unit"
sh -n "$work/control/postinst" || fail "the postinst is no valid shell script"

# The binary: stripped, built for the board's CPU and floating-point unit, started by the unit.
dpkg-deb -x "$deb" "$work/root"
binary=$work/root/opt/veltrano/middleware
! arm-linux-gnueabi-readelf -S "$binary" | grep -q '\.symtab' || fail "the binary is not stripped"
arm-linux-gnueabi-readelf -A "$binary" >"$work/attributes"
# The ARM1176JZF-S is an ARMv6KZ.
grep -q 'Tag_CPU_arch: v6KZ$' "$work/attributes" || fail "not built for the ARM1176JZF-S"
grep -q 'Tag_FP_arch: VFPv2' "$work/attributes" || fail "not built for the VFPv2 unit"
! grep -q 'Tag_ABI_VFP_args: VFP registers' "$work/attributes" ||
  fail "hard-float calls: Debian armel passes floats in core registers"
unit=$work/root/lib/systemd/system/middleware.service
grep -qx 'ExecStart=/opt/veltrano/middleware' "$unit" || fail "the unit starts another binary"
grep -qx 'WorkingDirectory=/opt/veltrano' "$unit" || fail "the unit runs outside the res/ folder"
"$project/tests/scripts/unit-file.sh" "$unit" >/dev/null || fail "the packaged unit does not verify"
echo "package file list, control and binary as expected ($(stat -c %s "$deb") bytes)"
