/*
 * Splits the text into lines at every CR or LF and returns the address and mask from the first
 * line that matches either ifconfig form, or nullopt if no line does.
 */
#include "support/WifiPatterns.h"

#include <algorithm>
#include <regex>

namespace vt::test {

std::optional<wifi::Address> addressByPatterns(const std::string& text) {
    static const std::regex oldForm(
        ".*addr:(\\d+\\.\\d+\\.\\d+\\.\\d+).*Mask:(\\d+\\.\\d+\\.\\d+\\.\\d+).*");
    static const std::regex netTools(
        "[ \\t]*inet[ \\t]+(\\d+\\.\\d+\\.\\d+\\.\\d+)[ \\t]+netmask[ \\t]+"
        "(\\d+\\.\\d+\\.\\d+\\.\\d+)([ \\t].*)?");
    size_t start = 0;
    // The <= gives an empty text, or the piece after a final line break, one pass of its own; each
    // pass then resumes just past the break it found.
    while (start <= text.size()) {
        size_t end = std::min(text.find_first_of("\r\n", start), text.size());
        const std::string line = text.substr(start, end - start);
        std::smatch match;
        if (std::regex_search(line, match, oldForm) || std::regex_match(line, match, netTools))
            return wifi::Address{match[1], match[2]};
        start = end + 1;
    }
    return std::nullopt;
}

}  // namespace vt::test
