# shellcheck shell=bash
# Sourced by the scripts that run tests. in_session runs a command in a session of its own and
# waits for it; the whole session ends when the command does and when the script ends, however
# it ends (a failure, SIGTERM, Ctrl-C), so that no test the command started is left running.

session_pid=""
end_session() {
  [ -z "$session_pid" ] || kill -- "-$session_pid" 2>/dev/null || true
}

# in_session COMMAND...: runs COMMAND as above; its exit status.
in_session() {
  # Started in the background of a script, the command leads no process group yet, so setsid
  # makes its own pid the session's and the group's id.
  setsid "$@" &
  session_pid=$!
  trap end_session EXIT
  local status=0
  wait "$session_pid" || status=$?
  end_session
  session_pid=""
  return "$status"
}
