#!/bin/sh
# Runs an armel program under qemu as the board's ARM1176:
#   qemu-arm1176.sh SYSROOT PROGRAM [ARGS...]
# This machine cannot exec an ARM binary by itself, yet a program may run itself again (the
# tests' fresh-process death tests exec their argv[0]). So the program's argv[0] names
# PROGRAM.qemu, a link to this script, which runs PROGRAM under qemu again with the sysroot
# passed down in the environment.
set -eu
case $0 in
  *.qemu) program=${0%.qemu} ;;
  *)
    VT_ARM_SYSROOT=${1:?usage: qemu-arm1176.sh SYSROOT PROGRAM [ARGS...]}
    program=${2:?usage: qemu-arm1176.sh SYSROOT PROGRAM [ARGS...]}
    export VT_ARM_SYSROOT
    shift 2
    # Made once; a run that loses the race to make it finds it made.
    [ -L "$program.qemu" ] || ln -s "$(realpath "$0")" "$program.qemu" 2>/dev/null || true
    ;;
esac
# qemu keeps its small blocks (GLib's slices) in caches behind locks of its own that a fork does
# not take. A thread that ends hands its cache back under such a lock after its join has already
# returned, so a command the program starts right after joining threads (system() forks qemu)
# can copy the lock held: the child then waits for it forever while translating its first code,
# before it runs the command, and the program waits for the child. Plain malloc, which a fork
# leaves usable, has no such lock.
export G_SLICE=always-malloc
exec qemu-arm-static -cpu arm1176 -L "$VT_ARM_SYSROOT" -0 "$program.qemu" "$program" "$@"
