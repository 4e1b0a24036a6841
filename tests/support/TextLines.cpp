/*
 * Counting and filtering helpers for console text and its lines.
 */
#include "support/TextLines.h"

#include <algorithm>

namespace vt::test {

size_t countOccurrences(const std::string& text, const std::string& fragment) {
    size_t n = 0;
    // Searching resumes one past each match: "aaa" holds "aa" twice, and an empty fragment counts
    // size + 1, e.g. 4 in "abc".
    for (size_t at = text.find(fragment); at != std::string::npos; at = text.find(fragment, at + 1))
        ++n;
    return n;
}

size_t countLines(const std::vector<std::string>& lines, const std::string& line) {
    return static_cast<size_t>(std::count(lines.begin(), lines.end(), line));
}

std::vector<std::string> linesStartingWith(const std::vector<std::string>& lines,
                                           const std::string& prefix) {
    std::vector<std::string> found;
    for (const auto& line : lines)
        if (line.rfind(prefix, 0) == 0)
            found.push_back(line);
    return found;
}

}  // namespace vt::test
