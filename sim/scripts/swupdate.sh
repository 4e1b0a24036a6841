#!/bin/sh
# Sandbox stand-in of the device's swupdate.sh, so that the whole update path runs in the
# simulated enclosure:
#   swupdate.sh check IMAGE   exits 1 when the image holds a line "check=fail", else 0; as on
#                             the device, it refuses every image (exit 1) while the sandbox has
#                             no public key at etc/swupdate/public.pem and no opt-out file
#                             etc/swupdate/allow-unsigned (prepare-sandbox.sh installs a key)
#   swupdate.sh apply IMAGE   serves the progress socket $VT_SANDBOX_ROOT/tmp/swupdateprog as the
#                             update agent does, streams progress messages to the service
#                             (step 1 at 50 and 100 %, step 2 at 50 and 100 %), waits until the
#                             service has read them all, and exits 1 when the image holds a line
#                             "apply=fail" (after step 1 only), else 0
# Calls are logged to $VT_SANDBOX_ROOT/var/log/tools.log.
set -u

root=${VT_SANDBOX_ROOT:?swupdate.sh: VT_SANDBOX_ROOT is not set}
log=$root/var/log/tools.log
mkdir -p "$(dirname "$log")"
printf 'swupdate.sh %s\n' "$*" >> "$log"

[ "$#" -eq 2 ] || exit 2
action=$1
image=$2
[ -f "$image" ] || exit 1

etc=$root/etc/swupdate
if [ ! -r "$etc/public.pem" ] && [ ! -e "$etc/allow-unsigned" ]; then
    echo "swupdate.sh: no public key at $etc/public.pem: image refused" >&2
    exit 1
fi

case "$action" in
    check)
        if grep -qx 'check=fail' "$image"; then
            exit 1
        fi
        exit 0
        ;;
    apply) ;;
    *) exit 2 ;;
esac

fail=0
if grep -qx 'apply=fail' "$image"; then
    fail=1
fi

exec /usr/bin/python3 - "$root/tmp/swupdateprog" "$fail" << 'PYTHON'
import array
import fcntl
import os
import socket
import struct
import sys
import termios
import time

path, fail = sys.argv[1], sys.argv[2] == "1"
MESSAGE_SIZE = 2400

def message(step, percent):
    # Step number at byte 16, percent within the step at byte 20, native byte order.
    body = bytearray(MESSAGE_SIZE)
    struct.pack_into("=II", body, 16, step, percent)
    return bytes(body)

def unread(connection):
    # Bytes the reader has not taken yet.
    count = array.array("i", [0])
    fcntl.ioctl(connection.fileno(), termios.TIOCOUTQ, count)
    return count[0]

os.makedirs(os.path.dirname(path), exist_ok=True)
try:
    os.unlink(path)
except FileNotFoundError:
    pass
server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
server.bind(path)
server.listen(1)
server.settimeout(30)
try:
    # The service connects about once a second.
    connection, _ = server.accept()
except socket.timeout:
    print("swupdate.sh: no progress reader connected", file=sys.stderr)
    os.unlink(path)
    sys.exit(1)
os.unlink(path)

steps = [(1, 50), (1, 100)] if fail else [(1, 50), (1, 100), (2, 50), (2, 100)]
for step, percent in steps:
    connection.sendall(message(step, percent))
deadline = time.monotonic() + 60
while unread(connection) > 0 and time.monotonic() < deadline:
    time.sleep(0.02)
connection.close()
sys.exit(1 if fail else 0)
PYTHON
