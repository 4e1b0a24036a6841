/*
 * Redirects file descriptor 2 to a temporary file while the object lives, keeping a duplicate of
 * the old descriptor to restore on destruction.
 */
#include "support/StderrCapture.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <iostream>
#include <stdexcept>

#include "support/Sandbox.h"

namespace vt::test {

namespace fs = std::filesystem;

StderrCapture::StderrCapture() {
    std::string pattern = (fs::temp_directory_path() / "vt-stderr-XXXXXX").string();
    const int file = mkstemp(pattern.data());
    if (file < 0)
        throw std::runtime_error("mkstemp failed");
    path = pattern;
    // Both the C++ and C buffers are flushed first, so earlier output goes to the old stderr
    // rather than into the capture.
    std::cerr.flush();
    std::fflush(stderr);
    saved = ::dup(STDERR_FILENO);
    ::dup2(file, STDERR_FILENO);
    ::close(file);
}

StderrCapture::~StderrCapture() {
    // Flushing before restoring puts pending output into the capture file, not the real stderr.
    std::cerr.flush();
    std::fflush(stderr);
    ::dup2(saved, STDERR_FILENO);
    ::close(saved);
    std::error_code ignored;
    fs::remove(path, ignored);
}

std::string StderrCapture::text() const {
    // Buffered output reaches the file before it is read.
    std::cerr.flush();
    std::fflush(stderr);
    return readFile(path);
}

bool StderrCapture::contains(const std::string& fragment) const {
    return text().find(fragment) != std::string::npos;
}

}  // namespace vt::test
