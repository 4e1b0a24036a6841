# shellcheck shell=bash
# Sourced by the scripts that compile while tests run. The test command's stages overlap: one
# stage's tests run while the next stage compiles, and the device stage compiles and runs its
# emulated tests beside them all. Some tests play a peer that must answer within a time the
# protocol fixes (a bootloader's echo, a link's resend, an HTTP deadline); on two cores a
# compiler at the same priority takes half of such a peer's core. Work run through these
# functions takes a core or the disk only when no test wants it, so it never delays a test, and
# the service's own timing is left as it is.
#
# A nice value alone is not enough: where the kernel groups each session's processes for
# scheduling (autogroup, on in Debian's kernels), the sessions share the cores evenly and a nice
# value only ranks the processes inside one session. A compiler at nice 19 in the test command's
# session got a whole core beside a test in a session of its own. So the work runs in a session
# of its own, and that session's group gets the low priority too.
#
# Scripts that use these end the work with their own end: their EXIT trap calls end_lowered.

lowered_pid=""
end_lowered() {
  [ -z "$lowered_pid" ] || kill -- "-$lowered_pid" 2>/dev/null || true
}

# lowered NICE COMMAND...: runs COMMAND at nice NICE in the idle I/O class (where the I/O
# scheduler has none, the CPU priority alone holds), in a session whose scheduling group takes
# NICE too, and waits for it; its exit status. From callers without admin rights the kernel
# takes a new group priority at most ten times a second: it is asked again when refused.
lowered() {
  local nice=$1
  shift
  # shellcheck disable=SC2016 # expanded by the session's shell
  setsid sh -c '
    if [ -w /proc/self/autogroup ]; then
      for try in 1 2 3 4 5 6 7 8 9 10; do
        echo "$1" 2>/dev/null >/proc/self/autogroup && break
        sleep 0.2
      done
    fi
    shift
    exec nice -n "$0" ionice -c 3 -t "$@"' "$nice" "$nice" "$@" &
  lowered_pid=$!
  local status=0
  wait "$lowered_pid" || status=$?
  lowered_pid=""
  return "$status"
}

# at_low_priority COMMAND...: the builds the test command's stages wait on: below every test.
at_low_priority() {
  lowered 15 "$@"
}

# at_lowest_priority COMMAND...: the device stage, which nothing waits on until the run's end:
# its compiles below the stages' builds, its emulated tests (a core each) below the native ones.
at_lowest_priority() {
  lowered 19 "$@"
}
