#pragma once

#include <sys/types.h>

#include <vector>

namespace vt::test {

// Makes this process the reaper of the orphans of its descendants, so that the commands of a
// killed service end as children of the test, which waits for them, instead of as zombies of
// whatever runs as process 1.
void becomeSubreaper();

// Whether `pid` has ended: reaped here, gone, or dead and left to a reaper other than this
// process.
bool hasEnded(pid_t pid);

// The processes started by `pid`, their children and so on, as /proc shows them now.
std::vector<pid_t> descendantsOf(pid_t pid);

// Freezes `pid` and every process it started (repeated until no new one turns up, so a command
// that was being started is caught too) and returns the frozen descendants. Nothing of the tree
// runs on until killFrozenTree.
std::vector<pid_t> freezeTree(pid_t pid);

// SIGKILLs the frozen process and its frozen descendants, as the init system or a power cut
// ends a service: its running commands die with it. Waits (up to 10 s) until the descendants
// are gone; the caller reaps `pid` itself.
void killFrozenTree(pid_t pid, const std::vector<pid_t>& descendants);

}  // namespace vt::test
