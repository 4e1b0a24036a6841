# shellcheck shell=bash
# Sourced by the scripts that install Debian packages.

# install_missing PACKAGE...: installs those of the packages that are not installed yet. Another
# package manager at work (a second run of these scripts, unattended upgrades on a fresh
# machine) is waited for: apt waits for dpkg's lock by itself, and the update of the package
# lists, which fails at once while another holds them, is tried again.
install_missing() {
  local missing=() package
  for package in "$@"; do
    if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed"; then
      missing+=("$package")
    fi
  done
  [ ${#missing[@]} -gt 0 ] || return 0

  local sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  local wait_seconds=1800 tries=0
  until $sudo apt-get -o DPkg::Lock::Timeout="$wait_seconds" update; do
    tries=$((tries + 1))
    [ "$tries" -lt 60 ] || return 1
    echo "apt-get update failed; trying again in 10 s" >&2
    sleep 10
  done
  DEBIAN_FRONTEND=noninteractive $sudo apt-get -o DPkg::Lock::Timeout="$wait_seconds" \
    install -y --no-install-recommends "${missing[@]}"
}
