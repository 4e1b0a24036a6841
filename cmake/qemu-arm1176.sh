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
exec qemu-arm-static -cpu arm1176 -L "$VT_ARM_SYSROOT" -0 "$program.qemu" "$program" "$@"
