#!/bin/sh
# Switches the enclosure's Tor hidden service (Debian's tor package) that makes the web
# interface reachable from outside:
#   tor.sh enable    write the configuration, start tor now and at every boot
#   tor.sh disable   stop tor, now and at boot
#   tor.sh clear     forget the hidden service's keys (a new onion address follows)
# Tor writes the onion host name to /data/tor/hidden_service/hostname.
set -u

[ "$#" -eq 1 ] || { echo "usage: tor.sh enable|disable|clear" >&2; exit 2; }

state=/data/tor
service_dir=$state/hidden_service

prepare() {
    mkdir -p "$state"
    chown debian-tor:debian-tor "$state"
    chmod 700 "$state"
    cat > /etc/tor/torrc << TORRC
# Written by tor.sh of the middleware: the web interface as a hidden service.
SocksPort 0
HiddenServiceDir $service_dir
HiddenServicePort 80 127.0.0.1:80
TORRC
}

case "$1" in
    enable)
        prepare
        systemctl enable tor
        systemctl restart tor
        ;;
    disable)
        systemctl disable tor
        systemctl stop tor
        ;;
    clear)
        was_active=0
        systemctl is-active --quiet tor && was_active=1
        systemctl stop tor
        rm -rf "$service_dir"
        if [ "$was_active" -eq 1 ]; then
            prepare
            systemctl start tor
        fi
        ;;
    *)
        echo "usage: tor.sh enable|disable|clear" >&2
        exit 2
        ;;
esac
