#pragma once

#include <string>
#include <vector>

namespace vt::test {

// Small helpers for looking at console output in tests.

// How often `fragment` appears in `text` (overlapping matches counted).
size_t countOccurrences(const std::string& text, const std::string& fragment);
// How many of `lines` equal `line` exactly.
size_t countLines(const std::vector<std::string>& lines, const std::string& line);
// The lines that begin with `prefix`, in order.
std::vector<std::string> linesStartingWith(const std::vector<std::string>& lines,
                                           const std::string& prefix);

}  // namespace vt::test
