/*
 * Splits a Host value into a name and an optional port and accepts a bracketed IPv6 address, a
 * dotted IPv4 address, or a lowercased plain name that is "localhost" or ends in ".local".
 */
#include "api/HostName.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <cstddef>

namespace vt {
namespace {

// Only the form is checked, one to five digits, so "99999" passes although it is no valid port.
bool isPort(const std::string& text) {
    return !text.empty() && text.size() <= 5 &&
           std::all_of(text.begin(), text.end(),
                       [](unsigned char c) { return std::isdigit(c) != 0; });
}

bool isAddress(int family, const std::string& text) {
    // Sixteen bytes hold an IPv6 address, the larger of the two families asked for.
    unsigned char address[16];
    return inet_pton(family, text.c_str(), address) == 1;
}

bool endsWith(const std::string& text, const std::string& end) {
    // The name must be strictly longer than the ending, so ".local" alone is refused.
    return text.size() > end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// A name of letters, digits, hyphens and dots: nothing a resolver would read otherwise.
bool isName(const std::string& text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](unsigned char c) {
        return std::isalnum(c) != 0 || c == '-' || c == '.';
    });
}

}  // namespace

bool isLocalHostName(const std::string& host) {
    std::string name = host;
    std::string port;
    if (!host.empty() && host.front() == '[') {
        const std::size_t close = host.find(']');
        if (close == std::string::npos)
            return false;
        const std::string rest = host.substr(close + 1);
        if (!rest.empty() && !(rest.front() == ':' && isPort(rest.substr(1))))
            return false;
        return isAddress(AF_INET6, host.substr(1, close - 1));
    }
    // An unbracketed IPv6 address fails here: for "::1" the text after the first colon is ":1",
    // which is not all digits.
    const std::size_t colon = host.find(':');
    if (colon != std::string::npos) {
        name = host.substr(0, colon);
        if (!isPort(host.substr(colon + 1)))
            return false;
    }
    if (isAddress(AF_INET, name))
        return true;
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    // isName runs after lowercasing, so "my_box.local" is refused for its underscore and
    // "Box.LOCAL" is accepted.
    return isName(name) && (name == "localhost" || endsWith(name, ".local"));
}

}  // namespace vt
