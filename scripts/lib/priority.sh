# shellcheck shell=bash
# Sourced by the scripts that compile while tests run. The test command's stages overlap: one
# stage's tests run while the next stage compiles, and the device stage compiles beside them
# all. Some tests play a peer that must answer within a time the protocol fixes (a bootloader's
# echo, a link's resend, an HTTP deadline); on two cores a compiler at the same priority takes
# half of such a peer's core. A compile run through at_lowest_priority takes a core or the disk
# only when no test wants it, so it never delays a test, and the service's own timing is left
# as it is.

# at_lowest_priority COMMAND...: runs COMMAND at the lowest CPU priority and in the idle I/O
# class (where the I/O scheduler has none, the CPU priority alone holds).
at_lowest_priority() {
  nice -n 19 ionice -c 3 -t "$@"
}

# at_idle_priority COMMAND...: runs COMMAND in the kernel's idle scheduling class and the idle
# I/O class, below even at_lowest_priority: it takes a core only when nothing else, compilers
# included, wants it. For work no stage waits on until the run's end (the device build), so that
# the compiles a stage does wait on, and the tests, go first.
at_idle_priority() {
  chrt --idle 0 ionice -c 3 -t "$@"
}
