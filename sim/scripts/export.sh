#!/bin/sh
# Sandbox stand-in of the device's export.sh: packs DIR (holding the hour files the service
# copied into DIR/data/csvs) with the sandbox's message list, event log, diary and a settings
# copy whose "password" and "token" values are blanked at every depth, into DIR/export.tar.
# There is no system snapshot to take. Calls are logged to $VT_SANDBOX_ROOT/var/log/tools.log.
set -u

root=${VT_SANDBOX_ROOT:?export.sh: VT_SANDBOX_ROOT is not set}
log=$root/var/log/tools.log
mkdir -p "$(dirname "$log")"
printf 'export.sh %s\n' "$*" >> "$log"

[ "$#" -eq 1 ] || exit 2
dir=$1
data=$root/data

rm -f "$dir/export.tar" "$dir/data/settings.json"
mkdir -p "$dir/data/csvs" "$dir/info" || exit 1
for name in messages.json log.json diary.json; do
    if [ -f "$data/$name" ]; then
        cp "$data/$name" "$dir/data/$name"
    fi
done
echo "sandbox export of $root" > "$dir/info/sandbox.txt"

if [ -f "$data/settings.local.json" ]; then
    /usr/bin/python3 - "$data/settings.local.json" "$dir/data/settings.json" << 'PYTHON'
import json
import sys

SECRETS = ("password", "token")

def blanked(value):
    if isinstance(value, dict):
        return {k: "" if k in SECRETS else blanked(v) for k, v in value.items()}
    if isinstance(value, list):
        return [blanked(v) for v in value]
    return value

try:
    with open(sys.argv[1], encoding="utf-8") as source:
        document = json.load(source)
except (OSError, ValueError):
    sys.exit(0)
with open(sys.argv[2], "w", encoding="utf-8") as target:
    json.dump(blanked(document), target, indent=2, sort_keys=True)
PYTHON
fi

tar -cf "$dir/export.tar.part" -C "$dir" data info && mv -f "$dir/export.tar.part" "$dir/export.tar"
