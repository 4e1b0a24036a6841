// A local settings file as the service loads it at start: parsed, merged into the defaults by
// the kind rules, converted when it has the earlier layout, then printed and saved as text.
// The files are not read through the constructor here, as its start-up save waits a second.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>

#include "settings/Settings.h"

namespace {

using nlohmann::json;

const json& defaults() {
    static const json document = [] {
        std::ifstream file("res/settings.default.json");
        return json::parse(file);
    }();
    return document;
}

// The merge never changes the kind of a value the defaults hold, however deep.
void requireSameKinds(const json& before, const json& after) {
    if (before.type() != after.type())
        std::abort();
    if (!before.is_object())
        return;
    for (const auto& [key, value] : before.items()) {
        auto found = after.find(key);
        if (found == after.end())
            std::abort();
        requireSameKinds(value, *found);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The merge and the conversion print what they do; at fuzzing rates that is all a run does.
    static const bool quiet = [] {
        std::cout.setstate(std::ios::badbit);
        return true;
    }();
    (void)quiet;
    json local;
    try {
        local = json::parse(data, data + size);
    } catch (const json::exception&) {
        return 0;
    }
    if (!local.is_object())
        return 0;
    json document = defaults();
    vt::Settings::merge(document, local);
    requireSameKinds(defaults(), document);
    try {
        vt::Settings::convertLegacy(document, local);
    } catch (const json::exception&) {
        // The service counts such a file as unreadable and goes on to the backup.
        return 0;
    }
    vt::Settings::printable(document);
    document.dump(2, ' ', false, json::error_handler_t::replace);
    return 0;
}
