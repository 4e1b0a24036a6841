#!/bin/sh
# The software update through the device's update agent:
#   swupdate.sh check IMAGE   verifies the image (signature, description) without installing it
#   swupdate.sh apply IMAGE   installs it; progress goes out on the agent's socket
#                             /tmp/swupdateprog, which the service reads
# Exits 0 on success. After a failed apply the service unmounts /tmp/datadst.
set -u

usage() {
    echo "usage: swupdate.sh check|apply IMAGE" >&2
    exit 2
}

[ "$#" -eq 2 ] || usage
action=$1
image=$2

if [ ! -f "$image" ]; then
    echo "swupdate.sh: no image at $image" >&2
    exit 1
fi

set -- -i "$image"
key=/etc/swupdate/public.pem
if [ -r "$key" ]; then
    set -- "$@" -k "$key"
fi

case "$action" in
    check) exec swupdate -c "$@" ;;
    apply) exec swupdate "$@" ;;
    *) usage ;;
esac
