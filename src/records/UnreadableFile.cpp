/*
 * Moves a record file that failed to load out of the way under a time-stamped name, and tells
 * whether a path holds anything worth keeping. Both tests use lstat, so a symbolic link counts as
 * present itself, whatever it points at. setAsideUnreadable uses somethingAt to pick a name no
 * existing entry has, then renames the file to it.
 */
#include "records/UnreadableFile.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <iostream>

#include "platform/Platform.h"

namespace vt {
namespace {

// UTC keeps the name independent of the zone; the 16-character stamp fits the 32-byte buffer.
std::string utcStamp() {
    const std::time_t now = std::time(nullptr);
    std::tm parts{};
    gmtime_r(&now, &parts);
    char text[32];
    std::strftime(text, sizeof(text), "%Y%m%dT%H%M%SZ", &parts);
    return text;
}

bool somethingAt(const std::string& devicePath) {
    struct stat info {};
    return ::lstat(platform::path(devicePath).c_str(), &info) == 0;
}

}  // namespace

bool holdsSomething(const std::string& devicePath) {
    struct stat info {};
    if (::lstat(platform::path(devicePath).c_str(), &info) != 0)
        return false;
    // Anything but an empty regular file counts: a directory, a link or a nonempty file.
    return !(S_ISREG(info.st_mode) && info.st_size == 0);
}

void setAsideUnreadable(const std::string& devicePath, const std::string& consequence) {
    const std::string base = devicePath + ".unreadable-" + utcStamp();
    // A second unreadable file within the same second must not replace the first one set aside.
    std::string target = base;
    // Suffixes -1, -2 and so on are tried until a name is free; lstat sees even a dangling link as
    // taken.
    for (int n = 1; somethingAt(target); ++n)
        target = base + "-" + std::to_string(n);
    if (std::rename(platform::path(devicePath).c_str(), platform::path(target).c_str()) != 0) {
        std::cout << "WARNING: " << devicePath << " cannot be read and could not be moved aside ("
                  << std::strerror(errno) << "); " << consequence << "." << std::endl;
        return;
    }
    std::cout << "WARNING: " << devicePath << " cannot be read; moved it to " << target << ", "
              << consequence << "." << std::endl;
}

}  // namespace vt
