#!/bin/sh
# Sandbox stand-in of the device's webcam.sh: there is no camera, so the call is only logged to
# $VT_SANDBOX_ROOT/var/log/tools.log.
log=${VT_SANDBOX_ROOT:-/tmp}/var/log/tools.log
mkdir -p "$(dirname "$log")"
printf 'webcam.sh %s\n' "$*" >> "$log"
