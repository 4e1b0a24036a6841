#pragma once

#include <string>

namespace vt::test {

// Collects everything written to the process's standard error (file descriptor 2: libcurl,
// stdio and std::cerr alike) while the object lives.
class StderrCapture {
public:
    StderrCapture();
    ~StderrCapture();
    StderrCapture(const StderrCapture&) = delete;
    StderrCapture& operator=(const StderrCapture&) = delete;

    std::string text() const;
    bool contains(const std::string& fragment) const;

private:
    std::string path;
    int saved = -1;
};

}  // namespace vt::test
