// The outputs of "iw wlan0 scan", "ifconfig wlan0" and "iw wlan0 info" as the network manager
// reads them: whatever a driver or a nearby access point puts there.
//
// Every reader gets the whole input. The scan result must leave hidden networks out, keep
// every other name, hold finite signals and come strongest first; addresses must be dotted
// quads of one line. Short inputs are also checked against the patterns the readers stand for.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

#include "network/WifiOutput.h"
#include "support/WifiPatterns.h"

namespace {

using namespace vt::wifi;

// Longer inputs make std::regex slow (its matching backtracks), not more telling.
constexpr size_t PATTERN_CHECK_LIMIT = 96;

bool holdsLineEnd(const std::string& text) {
    return text.find_first_of("\r\n") != std::string::npos;
}

bool isDottedQuad(const std::string& text) {
    static const std::regex quad("\\d+\\.\\d+\\.\\d+\\.\\d+");
    return std::regex_match(text, quad);
}

std::vector<std::string> allGroups(const std::string& text, const std::regex& pattern) {
    std::vector<std::string> found;
    for (std::sregex_iterator it(text.begin(), text.end(), pattern), end; it != end; ++it)
        found.push_back((*it)[1]);
    return found;
}

void checkScan(const std::string& output) {
    const std::vector<std::string> names = scanNames(output);
    const std::vector<std::string> signals = scanSignals(output);
    for (const std::string& text : names) {
        if (holdsLineEnd(text))
            std::abort();
    }
    for (const std::string& text : signals) {
        if (holdsLineEnd(text))
            std::abort();
    }
    std::vector<vt::WifiNetwork> result;
    try {
        result = scanResult(names, signals);
    } catch (const std::invalid_argument&) {
        return;  // a signal that is no number fails the scan, as documented
    } catch (const std::out_of_range&) {
        return;
    }
    std::vector<std::string> visible;
    for (const std::string& name : names) {
        if (!name.empty())
            visible.push_back(name);
    }
    if (result.size() != visible.size())
        std::abort();
    for (size_t i = 0; i < result.size(); ++i) {
        if (result[i].ssid.empty() || !std::isfinite(result[i].signal))
            std::abort();
        if (i > 0 && result[i - 1].signal < result[i].signal)
            std::abort();
    }
    // Every visible name is there as often as the scan shows it.
    for (const std::string& name : visible) {
        size_t inScan = 0;
        size_t inResult = 0;
        for (const std::string& other : visible)
            inScan += other == name;
        for (const vt::WifiNetwork& network : result)
            inResult += network.ssid == name;
        if (inScan != inResult)
            std::abort();
    }
}

void checkInterface(const std::string& output) {
    const std::optional<Address> address = interfaceAddress(output);
    if (address && (!isDottedQuad(address->ip) || !isDottedQuad(address->subnet)))
        std::abort();
    const std::optional<std::string> ssid = associatedSsid(output);
    if (ssid && holdsLineEnd(*ssid))
        std::abort();
}

// The readers find on short outputs exactly what the patterns find.
void checkAgainstPatterns(const std::string& text) {
    static const std::regex name(".*SSID: (.*)");
    static const std::regex signal(".*signal: (.*) dBm");
    static const std::regex associated(".*ssid (.*)");
    if (scanNames(text) != allGroups(text, name) || scanSignals(text) != allGroups(text, signal))
        std::abort();
    const std::optional<Address> found = interfaceAddress(text);
    const std::optional<Address> expected = vt::test::addressByPatterns(text);
    if (found.has_value() != expected.has_value())
        std::abort();
    if (found && (found->ip != expected->ip || found->subnet != expected->subnet))
        std::abort();
    std::smatch match;
    const std::optional<std::string> ssid = associatedSsid(text);
    if (ssid.has_value() != std::regex_search(text, match, associated))
        std::abort();
    if (ssid && *ssid != match[1])
        std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string output(reinterpret_cast<const char*>(data), size);
    checkScan(output);
    checkInterface(output);
    if (size <= PATTERN_CHECK_LIMIT)
        checkAgainstPatterns(output);
    return 0;
}
