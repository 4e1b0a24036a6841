#!/bin/sh
# Lays out the service's working directory for the simulated enclosure:
#   prepare-workdir.sh WORKDIR BINDIR
# WORKDIR/res is the project's res/ with the sandbox stand-ins of res/scripts/*.sh; BINDIR holds
# the logging stand-ins of the system tools, to be put first on PATH.
set -eu

work=${1:?usage: prepare-workdir.sh WORKDIR BINDIR}
bin=${2:?usage: prepare-workdir.sh WORKDIR BINDIR}
here=$(cd "$(dirname "$0")" && pwd)
project=$(cd "$here/.." && pwd)

rm -rf "$work/res"
mkdir -p "$work" "$bin"
cp -R "$project/res" "$work/res"
for script in "$here"/scripts/*.sh; do
    [ -e "$script" ] || continue
    cp "$script" "$work/res/scripts/$(basename "$script")"
done

for tool in reboot systemctl date iw ifconfig umount; do
    ln -sf "$here/tools/fake-tool" "$bin/$tool"
done
