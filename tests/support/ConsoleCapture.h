#pragma once

#include <mutex>
#include <sstream>
#include <string>
#include <vector>
#include "support/Patience.h"

namespace vt::test {

// Collects what the code under test prints on std::cout while the object lives. Worker threads
// may print concurrently, so the buffer is guarded.
class ConsoleCapture {
public:
    ConsoleCapture();
    ~ConsoleCapture();
    ConsoleCapture(const ConsoleCapture&) = delete;
    ConsoleCapture& operator=(const ConsoleCapture&) = delete;

    std::string text() const;
    std::vector<std::string> lines() const;
    bool contains(const std::string& fragment) const;
    size_t count(const std::string& fragment) const;
    // Polls until `fragment` was printed or `timeoutMs` passed; true when it was printed.
    bool waitFor(const std::string& fragment, int timeoutMs = PATIENT_WAIT_MS) const;

private:
    class Buffer;
    Buffer* buffer;
    std::streambuf* original;
};

}  // namespace vt::test
