/*
 * Reads the "version" member of a JSON file and keeps it, keyed on a stat snapshot of the file's
 * device, inode, size and modification and change times in nanoseconds. read() takes the stat
 * under the lock and returns the kept text while the snapshot still matches. Any other case parses
 * the file again.
 */
#include "system/VersionFile.h"

#include <sys/stat.h>

#include <fstream>
#include <nlohmann/json.hpp>

namespace vt {
namespace {

long long nanoseconds(const timespec& time) {
    return static_cast<long long>(time.tv_sec) * 1000000000LL + time.tv_nsec;
}

std::string parseVersion(const std::string& path) {
    std::ifstream file(path);
    const nlohmann::json document = nlohmann::json::parse(file);
    return document.at("version").get<std::string>();
}

}  // namespace

bool VersionFile::Stamp::operator==(const Stamp& other) const {
    return device == other.device && inode == other.inode && size == other.size &&
           modifiedNs == other.modifiedNs && changedNs == other.changedNs;
}

VersionFile::VersionFile(std::string file) : path(std::move(file)) {}

std::string VersionFile::read() {
    struct stat info {};
    std::lock_guard<std::mutex> guard(lock);
    if (::stat(path.c_str(), &info) != 0) {
        known = false;
        return parseVersion(path);  // throws as a missing file does
    }
    const Stamp now{info.st_dev, info.st_ino, info.st_size, nanoseconds(info.st_mtim),
                    nanoseconds(info.st_ctim)};
    if (known && now == stamp)
        return version;
    // Cleared before parsing, so a parse that throws leaves no old stamp to match: the next call
    // stats and parses again.
    known = false;
    version = parseVersion(path);
    stamp = now;
    known = true;
    return version;
}

}  // namespace vt
