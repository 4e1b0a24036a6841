#pragma once

#include <stdexcept>
#include <string>

namespace vt {

// A change that could not be written to its file. The text is the grower's: what could not be
// saved and why ("Could not save the settings: cannot write ... (No space left on device)").
// The API answers it with status 500 and the text as its "error".
class SaveFailed : public std::runtime_error {
public:
    explicit SaveFailed(const std::string& text) : std::runtime_error(text) {}
};

}  // namespace vt
