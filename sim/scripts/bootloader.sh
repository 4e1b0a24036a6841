#!/bin/sh
# Sandbox stand-in of the device's bootloader.sh: the simulated board needs no preparation of
# its lines, so the call is only logged to $VT_SANDBOX_ROOT/var/log/tools.log.
log=${VT_SANDBOX_ROOT:-/tmp}/var/log/tools.log
mkdir -p "$(dirname "$log")"
printf 'bootloader.sh %s\n' "$*" >> "$log"
