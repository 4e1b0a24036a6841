/*
 * Holds the process-wide root directory and port settings behind one mutex, and turns device paths
 * into paths under that root, both for file calls and, quoted, for shell commands. setRoot
 * normalises what it stores, path prefixes it, withoutRoot strips it back out of messages, and
 * shellQuote makes any text one literal shell word.
 */
#include "platform/Platform.h"

#include <mutex>
#include <stdexcept>

namespace vt::platform {
namespace {

// Set once at start-up before any worker runs, read everywhere afterwards; the lock keeps a
// test that swaps the root between cases from racing with a straggling reader.
std::mutex settingsLock;
std::string currentRoot = "/";
Ports currentPorts;

}  // namespace

void setRoot(const std::string& dir) {
    std::lock_guard<std::mutex> guard(settingsLock);
    std::string trimmed = dir;
    // Trailing slashes go but a lone "/" stays: "/tmp/sb//" becomes "/tmp/sb", "///" becomes "/",
    // and an empty string becomes "/".
    while (trimmed.size() > 1 && trimmed.back() == '/')
        trimmed.pop_back();
    currentRoot = trimmed.empty() ? "/" : trimmed;
}

std::string root() {
    std::lock_guard<std::mutex> guard(settingsLock);
    return currentRoot;
}

std::string withoutRoot(std::string text) {
    const std::string dir = root();
    // With the root "/" nothing is removed, as that would strip every slash from the text.
    if (dir == "/" || dir.empty())
        return text;
    // The search resumes where the erased copy began, so back-to-back copies of the root are all
    // removed: with root "/tmp/sb", "/tmp/sb/data/x" becomes "/data/x".
    for (size_t at = text.find(dir); at != std::string::npos; at = text.find(dir, at))
        text.erase(at, dir.size());
    return text;
}

std::string path(const std::string& absolute) {
    if (absolute.empty() || absolute.front() != '/') {
        throw std::invalid_argument("not an absolute path: " + absolute);
    }
    std::lock_guard<std::mutex> guard(settingsLock);
    if (currentRoot == "/")
        return absolute;
    return currentRoot + absolute;
}

std::string shellQuote(const std::string& text) {
    std::string quoted = "'";
    for (char c : text) {
        if (c == '\'') {
            // Ends the quoted run, adds an escaped quote and reopens it: it's becomes 'it'\''s'.
            quoted += "'\\''";
        } else {
            quoted += c;
        }
    }
    quoted += "'";
    return quoted;
}

std::string shellPath(const std::string& absolute) {
    return shellQuote(path(absolute));
}

Ports ports() {
    std::lock_guard<std::mutex> guard(settingsLock);
    return currentPorts;
}

void setPorts(const Ports& newPorts) {
    std::lock_guard<std::mutex> guard(settingsLock);
    currentPorts = newPorts;
}

}  // namespace vt::platform
