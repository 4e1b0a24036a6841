#!/bin/sh
# Run once by the service at start: leaves the climate board powered and running its
# application rather than its bootloader. Power (GPIO 19) low = on, reset (GPIO 7) and
# bootloader select (GPIO 21) released high. No line stays exported, so that the service's own
# power cycle and firmware upload can export them again.
set -u

gpio=/sys/class/gpio

drive() {
    pin=$1
    level=$2
    if [ ! -d "$gpio/gpio$pin" ]; then
        echo "$pin" > "$gpio/export" || return 1
    fi
    echo out > "$gpio/gpio$pin/direction" && echo "$level" > "$gpio/gpio$pin/value"
}

release() {
    if [ -d "$gpio/gpio$1" ]; then
        echo "$1" > "$gpio/unexport"
    fi
}

status=0
drive 19 0 || status=1
drive 21 1 || status=1
drive 7 1 || status=1
for pin in 19 21 7; do
    release "$pin" || status=1
done
exit "$status"
