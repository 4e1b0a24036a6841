#!/bin/sh
# Packs the diagnostics archive that the web page downloads:
#   export.sh DIR [ROOT]
# The service has copied the hour files of the last week into DIR/data/csvs; this adds the
# message list, the event log, the diary, a copy of the settings, the versions and a snapshot of
# the system, and writes DIR/export.tar. ROOT, empty on the device, is put in front of the
# device paths that are read (/data), so that the script can be tried on a copy.
#
# The archive is served without a login, so no secret may go into it: in the settings copy the
# value of every "password" and "token" key is blanked, and a copy in which any such value is
# still left (one that is no text or number, say) is not packed at all.
set -u

usage() {
    echo "usage: export.sh DIR [ROOT]" >&2
    exit 2
}

case "$#" in
    1 | 2) ;;
    *) usage ;;
esac
dir=$1
data=${2:-}/data
[ -n "$dir" ] || usage

archive=$dir/export.tar
partial=$dir/export.tar.part
settings=$dir/data/settings.json
info=$dir/info

# An archive of an earlier export must not be served for this one if packing fails.
rm -f "$archive" "$partial" "$settings"
mkdir -p "$dir/data/csvs" "$info" || exit 1

for name in messages.json log.json diary.json; do
    if [ -f "$data/$name" ]; then
        cp "$data/$name" "$dir/data/$name"
    fi
done

# The settings file is written by the service, one JSON text: blank each secret's text or
# number value. A text value is matched with its escaped characters, so an escaped quote does
# not end it early.
blank_secrets() {
    sed -e 's/\("password"[[:space:]]*:[[:space:]]*\)"[^"\\]*\(\\.[^"\\]*\)*"/\1""/g' \
        -e 's/\("token"[[:space:]]*:[[:space:]]*\)"[^"\\]*\(\\.[^"\\]*\)*"/\1""/g' \
        -e 's/\("password"[[:space:]]*:[[:space:]]*\)[-0-9.eE+a-z]\{1,\}/\1""/g' \
        -e 's/\("token"[[:space:]]*:[[:space:]]*\)[-0-9.eE+a-z]\{1,\}/\1""/g'
}

# True when some "password" or "token" key of the file still holds anything but "".
holds_secret() {
    tr -d '[:space:]' < "$1" | grep -q \
        -e '"password":[^"]' -e '"password":"[^"]' -e '"token":[^"]' -e '"token":"[^"]'
}

if [ -f "$data/settings.local.json" ]; then
    if blank_secrets < "$data/settings.local.json" > "$settings.part" &&
        ! holds_secret "$settings.part"; then
        mv -f "$settings.part" "$settings"
    else
        rm -f "$settings.part"
        echo "settings left out: a secret could not be blanked" > "$info/settings-left-out.txt"
    fi
fi

for name in mwversion.json fwversion.json; do
    if [ -f "res/$name" ]; then
        cp "res/$name" "$info/$name"
    fi
done

# A snapshot of the system; each tool may be missing on an image. Nothing that can show another
# program's arguments or output (a process list, the journal) goes in: a Wi-Fi password is an
# argument of the network script while it runs.
{
    echo "== date"
    date
    echo "== uptime"
    uptime
    echo "== uname"
    uname -a
    echo "== df"
    df -h
    echo "== free"
    free
} > "$info/system.txt" 2>&1
dmesg 2>&1 | tail -n 500 > "$info/dmesg.txt"

if tar -cf "$partial" -C "$dir" data info; then
    mv -f "$partial" "$archive"
else
    rm -f "$partial"
    exit 1
fi
