# shellcheck shell=bash
# Sourced by the shell tests and the bench: ports claimed for the rest of the script, the way the
# C++ tests claim theirs (see claim-ports.py beside this file).

claim_ports_helper=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/claim-ports.py

# claim_ports COUNT: claims COUNT ports into the array claimed_ports; false when it could not.
# The claimer runs as a co-process reading this script's end of a pipe, so the claim ends
# when the script does, however it ends. One claim per script.
claim_ports() {
  coproc PORT_CLAIM { exec /usr/bin/python3 "$claim_ports_helper" "$1"; }
  read -r -a claimed_ports <&"${PORT_CLAIM[0]}" && [ "${#claimed_ports[@]}" -eq "$1" ]
}

# ended PID: the process has ended (also when it is a child not yet waited for).
ended() {
  ! kill -0 "$1" 2>/dev/null || [[ $(ps -o stat= -p "$1" 2>/dev/null) == Z* ]]
}
