#pragma once

#include <sys/types.h>

#include <mutex>
#include <string>

namespace vt {

// The "version" text of a version file, read again only when the file's identity, size or
// times have changed since the last read, so that asking on every status answer costs a stat
// and not an open, read and parse. A file replaced or rewritten is seen at the next call; a
// rewrite in place to the same size within the file system's time granularity is the one
// change that can go unseen until the next one.
//
// May be called from any thread.
class VersionFile {
public:
    explicit VersionFile(std::string path);

    // Throws the JSON library's error when the file is missing or malformed or has no text
    // "version"; nothing is kept from a failed read.
    std::string read();

private:
    struct Stamp {
        dev_t device = 0;
        ino_t inode = 0;
        off_t size = 0;
        long long modifiedNs = 0;
        long long changedNs = 0;
        bool operator==(const Stamp& other) const;
    };

    const std::string path;
    std::mutex lock;
    bool known = false;
    Stamp stamp;
    std::string version;
};

}  // namespace vt
