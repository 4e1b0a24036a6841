#!/bin/sh
# Sandbox stand-in of the device's tor.sh: no Tor runs, but the hidden service's host name file
# appears under $VT_SANDBOX_ROOT/data/tor/hidden_service as Tor would write it.
#   tor.sh enable    writes the host name file when there is none
#   tor.sh disable   leaves it as it is
#   tor.sh clear     removes the hidden service's folder
# Calls are logged to $VT_SANDBOX_ROOT/var/log/tools.log.
set -u

root=${VT_SANDBOX_ROOT:?tor.sh: VT_SANDBOX_ROOT is not set}
log=$root/var/log/tools.log
service_dir=$root/data/tor/hidden_service
mkdir -p "$(dirname "$log")"
printf 'tor.sh %s\n' "$*" >> "$log"

case "${1:-}" in
    enable)
        if [ ! -s "$service_dir/hostname" ]; then
            mkdir -p "$service_dir"
            printf '%s\n' "vtcsandboxonionaddressforthesimulatedenclosure2u4dyd.onion" \
                > "$service_dir/hostname"
        fi
        ;;
    disable) ;;
    clear) rm -rf "$service_dir" ;;
    *) exit 2 ;;
esac
