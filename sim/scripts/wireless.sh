#!/bin/sh
# Sandbox stand-in of the device's wireless.sh:
#   wireless.sh ap SSID PASSWORD     the own access point comes up at once on 192.168.4.1/24
#   wireless.sh MODE SSID PASSWORD   joins SSID when the simulated air lists it and the password
#                                    fits (an empty password in the air means an open network);
#                                    otherwise the interface is left without address or network
# The simulated air is $VT_SANDBOX_ROOT/var/lib/wifi-air ("SIGNAL|PASSWORD|SSID" per line); what
# was applied goes to $VT_SANDBOX_ROOT/var/lib/wifi-state/{ssid,ip,mask}, which the fake iw and
# ifconfig show. Calls are logged (mode and name, never the password) to
# $VT_SANDBOX_ROOT/var/log/tools.log.
set -u

root=${VT_SANDBOX_ROOT:?wireless.sh: VT_SANDBOX_ROOT is not set}
log=$root/var/log/tools.log
state=$root/var/lib/wifi-state
air=$root/var/lib/wifi-air
mkdir -p "$(dirname "$log")" "$state"

[ "$#" -eq 3 ] || exit 2
mode=$1
ssid=$2
password=$3
printf 'wireless.sh %s %s\n' "$mode" "$ssid" >> "$log"

show() {
    printf '%s' "$1" > "$state/ssid"
    printf '%s' "$2" > "$state/ip"
    printf '%s' "$3" > "$state/mask"
}

if [ "$mode" = "ap" ]; then
    show "$ssid" 192.168.4.1 255.255.255.0
    exit 0
fi

if [ -f "$air" ]; then
    while IFS='|' read -r _signal key name; do
        if [ "$name" = "$ssid" ] && { [ -z "$key" ] || [ "$key" = "$password" ]; }; then
            show "$ssid" 192.168.1.57 255.255.255.0
            exit 0
        fi
    done < "$air"
fi
show "" "" ""
exit 0
