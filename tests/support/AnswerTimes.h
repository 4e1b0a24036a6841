#pragma once

namespace vt::test {

// Under ThreadSanitizer every thread runs many times slower and at its runtime's pace, so how
// long an answer took says nothing about the service there: tests check their wall-clock bounds
// in the normal and address-sanitizer builds only.
#if defined(__SANITIZE_THREAD__)
inline constexpr bool ANSWER_TIMES_COUNT = false;
#else
inline constexpr bool ANSWER_TIMES_COUNT = true;
#endif

}  // namespace vt::test
