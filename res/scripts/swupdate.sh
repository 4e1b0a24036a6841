#!/bin/sh
# The software update through the device's update agent:
#   swupdate.sh check IMAGE [ROOT]   verifies the image (signature, description) without
#                                    installing it
#   swupdate.sh apply IMAGE [ROOT]   installs it; progress goes out on the agent's socket
#                                    /tmp/swupdateprog, which the service reads
# Exits 0 on success. After a failed apply the service unmounts /tmp/datadst.
#
# An image is taken only with its signature checked against /etc/swupdate/public.pem. Without
# that key every image is refused, unless /etc/swupdate/allow-unsigned exists: the opt-out of a
# development board, which then installs unsigned images. ROOT, empty on the device, is put in
# front of those two paths, so that the script can be tried on a copy.
set -u

usage() {
    echo "usage: swupdate.sh check|apply IMAGE [ROOT]" >&2
    exit 2
}

case "$#" in
    2 | 3) ;;
    *) usage ;;
esac
action=$1
image=$2
etc=${3:-}/etc/swupdate
case "$action" in
    check | apply) ;;
    *) usage ;;
esac

if [ ! -f "$image" ]; then
    echo "swupdate.sh: no image at $image" >&2
    exit 1
fi

set -- -i "$image"
key=$etc/public.pem
if [ -r "$key" ]; then
    set -- "$@" -k "$key"
elif [ -e "$etc/allow-unsigned" ]; then
    echo "swupdate.sh: no public key; unsigned image taken ($etc/allow-unsigned)" >&2
else
    echo "swupdate.sh: no public key at $key: image refused" \
        "(create $etc/allow-unsigned to install unsigned images on a development board)" >&2
    exit 1
fi

case "$action" in
    check) exec swupdate -c "$@" ;;
    apply) exec swupdate "$@" ;;
    *) usage ;;
esac
