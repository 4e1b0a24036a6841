#pragma once

#include <sys/types.h>

#include <cstddef>

namespace vt::test {

// What a running process holds, read from /proc.

// Under a sanitizer the resident memory of a program built with it is mostly the sanitizer's
// (shadow memory, freed blocks held in quarantine, per-thread state): tests print it there but
// judge it only in a build without one.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool RESIDENT_MEMORY_IS_THE_PROGRAMS = false;
#else
inline constexpr bool RESIDENT_MEMORY_IS_THE_PROGRAMS = true;
#endif

// Resident memory (VmRSS) in KiB; -1 when the process is gone.
long residentKiB(pid_t pid);
// The most resident memory it has held since it started (VmHWM) in KiB; -1 when it is gone.
long peakResidentKiB(pid_t pid);
// Sets the process's VmHWM back to its resident memory now, so that it shows the peak from now on;
// false when the kernel refused.
bool resetPeakResident(pid_t pid);
// The processor time it has used, in user and kernel mode together, in seconds; -1 when the
// process is gone.
double cpuSeconds(pid_t pid);
// Entries of /proc/PID/task: the process's threads.
std::size_t threadCount(pid_t pid);
// Entries of /proc/PID/fd: its open descriptors.
std::size_t openDescriptors(pid_t pid);
// TCP connections on 127.0.0.1 or 0.0.0.0 whose local port is `port` that still hold a socket
// (neither listening nor in TIME_WAIT): the server side of the connections it serves.
std::size_t serverConnections(int port);

}  // namespace vt::test
