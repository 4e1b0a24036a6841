#!/bin/sh
# Applies a Wi-Fi configuration to wlan0 (Debian on the board: hostapd, dnsmasq,
# wpa_supplicant, dhclient):
#   wireless.sh ap SSID PASSWORD     the enclosure's own access point on 192.168.4.1/24
#   wireless.sh MODE SSID PASSWORD   any other mode: client of the network SSID
# The service passes each value as one argument and never through a shell. Names and
# passwords may hold any character, so they never go into a configuration file as text: the
# name is written as hex, the password only as the key derived from it. An empty password
# means an open network. The service verifies the result itself; the exit status is advisory.
set -u

[ "$#" -eq 3 ] || { echo "usage: wireless.sh MODE SSID PASSWORD" >&2; exit 2; }
mode=$1
ssid=$2
password=$3

iface=wlan0
run=/run/veltrano-wifi
mkdir -p "$run"
chmod 700 "$run"

hex() {
    printf '%s' "$1" | od -An -tx1 -v | tr -d ' \n'
}

# The 64-hex-digit key of a WPA passphrase (8 to 63 characters) for the network name; the
# passphrase goes through a pipe rather than the command line, where ps would show it.
wpa_key() {
    printf '%s\n' "$2" | wpa_passphrase "$1" | sed -n 's/^[[:space:]]*psk=\([0-9a-f]\{64\}\)$/\1/p'
}

stop_pid() {
    if [ -f "$1" ]; then
        kill "$(cat "$1")" 2>/dev/null || true
        rm -f "$1"
    fi
}

stop_all() {
    stop_pid "$run/hostapd.pid"
    stop_pid "$run/dnsmasq.pid"
    stop_pid "$run/wpa_supplicant.pid"
    dhclient -r -pf "$run/dhclient.pid" "$iface" 2>/dev/null || true
    stop_pid "$run/dhclient.pid"
    ifconfig "$iface" 0.0.0.0 down 2>/dev/null || true
}

start_access_point() {
    conf=$run/hostapd.conf
    {
        echo "interface=$iface"
        echo "driver=nl80211"
        echo "hw_mode=g"
        echo "channel=6"
        echo "ssid2=$(hex "$ssid")"
        if [ -n "$password" ]; then
            key=$(wpa_key "$ssid" "$password")
            [ -n "$key" ] || { echo "wireless.sh: unusable access point password" >&2; return 1; }
            echo "wpa=2"
            echo "wpa_key_mgmt=WPA-PSK"
            echo "rsn_pairwise=CCMP"
            echo "wpa_psk=$key"
        fi
    } > "$conf"
    ifconfig "$iface" 192.168.4.1 netmask 255.255.255.0 up
    hostapd -B -P "$run/hostapd.pid" "$conf"
    dnsmasq --interface="$iface" --bind-interfaces --except-interface=lo \
        --dhcp-range=192.168.4.10,192.168.4.100,255.255.255.0,12h \
        --pid-file="$run/dnsmasq.pid"
}

start_client() {
    conf=$run/wpa_supplicant.conf
    {
        echo "ctrl_interface=DIR=$run/wpa GROUP=root"
        echo "network={"
        echo "    ssid=$(hex "$ssid")"
        echo "    scan_ssid=1"
        if [ -n "$password" ]; then
            key=$(wpa_key "$ssid" "$password")
            [ -n "$key" ] || { echo "wireless.sh: unusable network password" >&2; return 1; }
            echo "    psk=$key"
        else
            echo "    key_mgmt=NONE"
        fi
        echo "}"
    } > "$conf"
    ifconfig "$iface" up
    wpa_supplicant -B -i "$iface" -c "$conf" -P "$run/wpa_supplicant.pid"
    dhclient -nw -pf "$run/dhclient.pid" "$iface"
}

stop_all
if [ "$mode" = "ap" ]; then
    start_access_point
else
    start_client
fi
