/*
 * Moves the process into a directory, creating it if absent, and returns to the saved previous
 * directory on destruction.
 */
#include "support/WorkingDirectory.h"

#include <filesystem>

namespace vt::test {

WorkingDirectory::WorkingDirectory(const std::string& dir)
    : previous(std::filesystem::current_path().string()) {
    std::filesystem::create_directories(dir);
    std::filesystem::current_path(dir);
}

WorkingDirectory::~WorkingDirectory() {
    std::filesystem::current_path(previous);
}

}  // namespace vt::test
