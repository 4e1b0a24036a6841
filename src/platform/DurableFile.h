#pragma once

#include <string>

namespace vt::platform {

// Flushes a file's or a directory's contents to the disk; false when it cannot be opened or
// flushed. Used around renames so that a power cut never leaves a truncated file behind.
bool syncPath(const std::string& path);

// The directory part of `path` ("." when it has none).
std::string directoryOf(const std::string& path);

// Writes `content` to `path + ".tmp"`, flushes it, renames it over `path` and flushes the
// directory, so that readers only ever see the old or the new whole file. `path` is a real
// (already rooted) path. Returns false and leaves `path` untouched when any step fails.
bool writeFileAtomically(const std::string& path, const std::string& content);

}  // namespace vt::platform
