#pragma once

#include <chrono>

namespace vt::test {

// Under ThreadSanitizer every thread runs many times slower and at its runtime's pace, so how
// long an answer took says nothing about the service there: tests check their wall-clock bounds
// in the normal and address-sanitizer builds only.
#if defined(__SANITIZE_THREAD__)
inline constexpr bool ANSWER_TIMES_COUNT = false;
#else
inline constexpr bool ANSWER_TIMES_COUNT = true;
#endif

// Where a test must still wait for something the service does in its own time (a deadline, a
// close), the room it leaves for a loaded machine: under ThreadSanitizer, with a whole stage of
// such programs running at once, a server's threads start and run seconds late.
inline constexpr std::chrono::seconds LOADED_MACHINE_ROOM{ANSWER_TIMES_COUNT ? 10 : 60};

}  // namespace vt::test
