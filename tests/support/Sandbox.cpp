/*
 * Gives tests a throwaway copy of the device file system. The constructor makes a unique temporary
 * directory, fills it by running the sandbox preparation script, then points the platform root at
 * it. The destructor puts the earlier root back before deleting the tree. A device path maps to a
 * real one by prefixing the sandbox directory, so the member readFile, writeFile and exists pass
 * that path to the free helpers.
 */
#include "support/Sandbox.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "platform/Platform.h"

namespace vt::test {

namespace fs = std::filesystem;

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw std::runtime_error("cannot read " + path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void writeFile(const std::string& path, const std::string& content) {
    // Missing parent directories are created first, so writing to a deep device path needs no
    // setup.
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out)
        throw std::runtime_error("cannot write " + path);
    out << content;
}

void prepareSandboxDirectory(const std::string& dir, const std::string& mac) {
    std::string command =
        "sh " + platform::shellQuote(std::string(VT_SOURCE_DIR) + "/sim/prepare-sandbox.sh") + " " +
        platform::shellQuote(dir) + " " + platform::shellQuote(mac) + " >/dev/null";
    // Any nonzero shell status, including a failing script, throws with the full command for the
    // log.
    if (std::system(command.c_str()) != 0) {
        throw std::runtime_error("sandbox preparation failed: " + command);
    }
}

Sandbox::Sandbox(const std::string& mac) {
    std::string pattern = (fs::temp_directory_path() / "vt-sandbox-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr)
        throw std::runtime_error("mkdtemp failed");
    rootDir = pattern;
    prepareSandboxDirectory(rootDir, mac);
    // The root is switched only after preparation succeeded, so a throw above leaves the platform
    // root as it was.
    previousRoot = platform::root();
    platform::setRoot(rootDir);
}

Sandbox::~Sandbox() {
    platform::setRoot(previousRoot);
    std::error_code ignored;
    // The error_code overload makes removal failures silent, so the destructor cannot throw.
    fs::remove_all(rootDir, ignored);
}

void Sandbox::writeFile(const std::string& absolute, const std::string& content) const {
    vt::test::writeFile(path(absolute), content);
}

std::string Sandbox::readFile(const std::string& absolute) const {
    return vt::test::readFile(path(absolute));
}

bool Sandbox::exists(const std::string& absolute) const {
    return fs::exists(path(absolute));
}

}  // namespace vt::test
