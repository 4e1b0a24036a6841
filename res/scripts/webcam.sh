#!/bin/sh
# Run by the service about every 31 s: takes one picture for GET /webcam. The picture replaces
# /webcam/webcam.jpg whole, so a reader never gets half of one. The rotation comes from
# "webcamrotation" of the settings (0, 90, 180 or 270 degrees).
set -u

camera=/dev/video0
dir=/webcam
picture=$dir/webcam.jpg
settings=/data/settings.local.json

# No camera attached is the normal case for many boxes.
[ -e "$camera" ] || exit 0
command -v fswebcam > /dev/null 2>&1 || exit 0

rotation=$(sed -n 's/.*"webcamrotation"[[:space:]]*:[[:space:]]*"\{0,1\}\([0-9]\{1,3\}\).*/\1/p' \
    "$settings" 2> /dev/null | head -n 1)

mkdir -p "$dir" || exit 1
partial=$dir/.webcam.jpg.$$
trap 'rm -f "$partial"' EXIT

case "$rotation" in
    90 | 180 | 270)
        fswebcam -q --no-banner -d "$camera" -r 1280x720 --jpeg 85 --rotate "$rotation" "$partial"
        ;;
    *)
        fswebcam -q --no-banner -d "$camera" -r 1280x720 --jpeg 85 "$partial"
        ;;
esac || exit 1
mv -f "$partial" "$picture"
