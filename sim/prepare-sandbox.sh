#!/bin/sh
# Lays out a fresh sandbox root for middleware-sim and board-sim:
#   prepare-sandbox.sh DIR [MAC]
# DIR receives the device paths the service touches (data/, tmp/upload, the sysfs GPIO and
# Wi-Fi MAC files, a sparse dev/mem large enough for the GPIO register block, webcam/, qzr/res/,
# the update key etc/swupdate/public.pem)
# and the networks the simulated Wi-Fi sees (var/lib/wifi-air).
set -eu

dir=${1:?usage: prepare-sandbox.sh DIR [MAC]}
mac=${2:-b8:27:eb:12:34:56}

mkdir -p "$dir/data" "$dir/tmp/upload" "$dir/dev" "$dir/webcam" "$dir/qzr/res" \
    "$dir/sys/class/net/wlan0" "$dir/sys/class/gpio"
printf '%s\n' "$mac" > "$dir/sys/class/net/wlan0/address"

# sysfs GPIO: export/unexport are plain files here; the pins the service drives exist already.
: > "$dir/sys/class/gpio/export"
: > "$dir/sys/class/gpio/unexport"
for pin in 7 14 15 19 21; do
    mkdir -p "$dir/sys/class/gpio/gpio$pin"
    printf 'in\n' > "$dir/sys/class/gpio/gpio$pin/direction"
    printf '1\n' > "$dir/sys/class/gpio/gpio$pin/value"
done

# The update agent's public key: the stand-in swupdate.sh, like the device script, refuses every
# image without one (or the development opt-out etc/swupdate/allow-unsigned).
mkdir -p "$dir/etc/swupdate"
printf 'sandbox stand-in of the update signing key\n' > "$dir/etc/swupdate/public.pem"

# The simulated air that the fake iw scans and the stand-in wireless.sh joins:
# "SIGNAL|PASSWORD|SSID" per line, an empty password for an open network.
mkdir -p "$dir/var/lib"
cat > "$dir/var/lib/wifi-air" << 'AIR'
-48.00|growroom-pass|GrowRoom
-71.00||Neighbour Cafe
-83.50|secret-pass|Upstairs
AIR

# The GPIO registers sit at physical 0x20200000; a sparse file of that size plus one page
# takes no real space. As on the booted device, lines 14 and 15 start with the mini-UART (ALT5,
# 010 in bits 12-17 of function-select register 1, little-endian 0x00012000): board-sim hears
# the line only while they are.
if [ ! -e "$dir/dev/mem" ]; then
    truncate -s $((0x20200000 + 4096)) "$dir/dev/mem"
    printf '\000\040\001\000' |
        dd of="$dir/dev/mem" bs=1 seek=$((0x20200000 + 4)) conv=notrunc 2>/dev/null
fi
