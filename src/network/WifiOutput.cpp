#include "network/WifiOutput.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <stdexcept>
#include <string_view>

namespace vt::wifi {
namespace {

// Calls `visit` with every line of `text`; "\n" and "\r" both end a line.
template <typename Visit>
void forEachLine(const std::string& text, Visit visit) {
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find_first_of("\r\n", start);
        if (end == std::string::npos)
            end = text.size();
        visit(std::string_view(text).substr(start, end - start));
        start = end + 1;
    }
}

// ".*KEY(.*)": the rest of the line after the last KEY.
std::optional<std::string_view> restAfterLast(std::string_view line, std::string_view key) {
    size_t at = line.rfind(key);
    if (at == std::string_view::npos)
        return std::nullopt;
    return line.substr(at + key.size());
}

std::vector<std::string> restsAfterLast(const std::string& output, std::string_view key) {
    std::vector<std::string> found;
    forEachLine(output, [&](std::string_view line) {
        if (auto rest = restAfterLast(line, key))
            found.emplace_back(*rest);
    });
    return found;
}

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

// The end of "\d+\.\d+\.\d+\.\d+" starting at `at` (each run of digits as long as it goes),
// or npos when none starts there.
size_t dottedQuadEnd(std::string_view line, size_t at) {
    size_t position = at;
    for (int part = 0; part < 4; ++part) {
        if (part > 0) {
            if (position >= line.size() || line[position] != '.')
                return std::string_view::npos;
            ++position;
        }
        size_t digitsStart = position;
        while (position < line.size() && isDigit(line[position]))
            ++position;
        if (position == digitsStart)
            return std::string_view::npos;
    }
    return position;
}

// The last KEY on the line that a dotted quad follows: the quad's bounds.
std::optional<std::pair<size_t, size_t>> lastKeyWithQuad(std::string_view line,
                                                         std::string_view key) {
    size_t at = line.rfind(key);
    while (at != std::string_view::npos) {
        size_t quadStart = at + key.size();
        size_t quadEnd = dottedQuadEnd(line, quadStart);
        if (quadEnd != std::string_view::npos)
            return std::make_pair(quadStart, quadEnd);
        if (at == 0)
            break;
        at = line.rfind(key, at - 1);
    }
    return std::nullopt;
}

bool isBlank(char c) {
    return c == ' ' || c == '\t';
}

size_t skipBlanks(std::string_view line, size_t at) {
    while (at < line.size() && isBlank(line[at]))
        ++at;
    return at;
}

// `word` at `at` followed by at least one blank: the position after the blanks, or npos.
size_t afterWordAndBlanks(std::string_view line, size_t at, std::string_view word) {
    if (line.substr(at, word.size()) != word)
        return std::string_view::npos;
    size_t next = at + word.size();
    if (next >= line.size() || !isBlank(line[next]))
        return std::string_view::npos;
    return skipBlanks(line, next);
}

// A dotted quad at `at` that ends the line or a blank follows: its end, or npos.
size_t wholeQuadEnd(std::string_view line, size_t at) {
    size_t end = dottedQuadEnd(line, at);
    if (end == std::string_view::npos || (end < line.size() && !isBlank(line[end])))
        return std::string_view::npos;
    return end;
}

// The old form: the last "addr:" with a quad before the last "Mask:" with a quad.
std::optional<Address> oldFormAddress(std::string_view line) {
    // Both stars before the keys are greedy: the netmask is the last "Mask:" with a quad on
    // the line, the address the last "addr:" with a quad that ends before that "Mask:".
    auto mask = lastKeyWithQuad(line, "Mask:");
    if (!mask)
        return std::nullopt;
    size_t maskKey = mask->first - 5;
    size_t at = line.rfind("addr:", maskKey);
    while (at != std::string_view::npos) {
        size_t ipStart = at + 5;
        size_t ipEnd = dottedQuadEnd(line, ipStart);
        if (ipEnd != std::string_view::npos && ipEnd <= maskKey)
            return Address{std::string(line.substr(ipStart, ipEnd - ipStart)),
                           std::string(line.substr(mask->first, mask->second - mask->first))};
        if (at == 0)
            break;
        at = line.rfind("addr:", at - 1);
    }
    return std::nullopt;
}

// The net-tools form: "[blanks]inet A[blanks]netmask M" and, after a blank, anything.
std::optional<Address> netToolsAddress(std::string_view line) {
    size_t ipStart = afterWordAndBlanks(line, skipBlanks(line, 0), "inet");
    if (ipStart == std::string_view::npos)
        return std::nullopt;
    size_t ipEnd = wholeQuadEnd(line, ipStart);
    if (ipEnd == std::string_view::npos)
        return std::nullopt;
    size_t maskStart = afterWordAndBlanks(line, skipBlanks(line, ipEnd), "netmask");
    if (maskStart == std::string_view::npos)
        return std::nullopt;
    size_t maskEnd = wholeQuadEnd(line, maskStart);
    if (maskEnd == std::string_view::npos)
        return std::nullopt;
    return Address{std::string(line.substr(ipStart, ipEnd - ipStart)),
                   std::string(line.substr(maskStart, maskEnd - maskStart))};
}

}  // namespace

std::vector<std::string> scanNames(const std::string& output) {
    return restsAfterLast(output, "SSID: ");
}

std::vector<std::string> scanSignals(const std::string& output) {
    constexpr std::string_view KEY = "signal: ";
    constexpr std::string_view UNIT = " dBm";
    std::vector<std::string> found;
    forEachLine(output, [&](std::string_view line) {
        // Both stars are greedy: the text runs from the last "signal: " that still has a
        // " dBm" after it up to the last " dBm" of the line.
        size_t unit = line.rfind(UNIT);
        if (unit == std::string_view::npos || unit < KEY.size())
            return;
        size_t key = line.rfind(KEY, unit - KEY.size());
        if (key == std::string_view::npos)
            return;
        size_t textStart = key + KEY.size();
        found.emplace_back(line.substr(textStart, unit - textStart));
    });
    return found;
}

float signalValue(const std::string& text) {
    size_t position = 0;
    while (position < text.size() && std::isspace(static_cast<unsigned char>(text[position])))
        ++position;
    // Only a plain decimal number: strtof alone would also take "nan", "inf" and hexadecimal
    // forms, and a NaN would break the ordering of the scan result.
    size_t end = position;
    if (end < text.size() && (text[end] == '+' || text[end] == '-'))
        ++end;
    size_t digits = 0;
    while (end < text.size() && isDigit(text[end])) {
        ++end;
        ++digits;
    }
    if (end < text.size() && text[end] == '.') {
        ++end;
        while (end < text.size() && isDigit(text[end])) {
            ++end;
            ++digits;
        }
    }
    if (digits == 0)
        throw std::invalid_argument("signal is not a number: " + text);
    if (end < text.size() && (text[end] == 'e' || text[end] == 'E')) {
        size_t exponent = end + 1;
        if (exponent < text.size() && (text[exponent] == '+' || text[exponent] == '-'))
            ++exponent;
        if (exponent < text.size() && isDigit(text[exponent])) {
            while (exponent < text.size() && isDigit(text[exponent]))
                ++exponent;
            end = exponent;
        }
    }
    const std::string number = text.substr(position, end - position);
    errno = 0;
    float value = std::strtof(number.c_str(), nullptr);
    if (errno == ERANGE)
        throw std::out_of_range("signal is out of range: " + text);
    return value;
}

std::vector<WifiNetwork> scanResult(const std::vector<std::string>& names,
                                    const std::vector<std::string>& signals) {
    std::vector<WifiNetwork> working;
    working.reserve(names.size());
    for (const auto& name : names)
        working.push_back({name, 0.0f});
    for (size_t i = 0; i < signals.size() && i < working.size(); ++i)
        working[i].signal = signalValue(signals[i]);

    std::vector<WifiNetwork> result;
    for (auto& network : working) {
        if (!network.ssid.empty())
            result.push_back(std::move(network));
    }
    std::stable_sort(result.begin(), result.end(), [](const WifiNetwork& a, const WifiNetwork& b) {
        return a.signal > b.signal;
    });
    return result;
}

std::optional<Address> interfaceAddress(const std::string& output) {
    std::optional<Address> address;
    forEachLine(output, [&](std::string_view line) {
        if (address)
            return;
        address = oldFormAddress(line);
        if (!address)
            address = netToolsAddress(line);
    });
    return address;
}

std::optional<std::string> associatedSsid(const std::string& output) {
    std::optional<std::string> name;
    forEachLine(output, [&](std::string_view line) {
        if (name)
            return;
        if (auto rest = restAfterLast(line, "ssid "))
            name = std::string(*rest);
    });
    return name;
}

}  // namespace vt::wifi
