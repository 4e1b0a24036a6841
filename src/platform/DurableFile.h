#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

namespace vt::platform {

// Flushes a file's or a directory's contents to the disk; false when it cannot be opened or
// flushed. Used around renames so that a power cut never leaves a truncated file behind.
bool syncPath(const std::string& path);

// The directory part of `path` ("." when it has none).
std::string directoryOf(const std::string& path);

// Creates `path` anew with `mode` and writes `content` to it, flushed to the disk. Whatever was
// left at `path` (a stale file or a planted symbolic link) is removed first and the file is
// created exclusively without following links, so that nothing placed there can redirect the
// write to another file. Returns why it failed (having removed what it created), or nothing
// when the file is whole.
std::optional<std::string> writeNewFile(const std::string& path, const std::string& content,
                                        mode_t mode);

// Writes `content` to `path + ".tmp"` (as writeNewFile), renames it over `path` and flushes the
// directory, so that readers only ever see the old or the new whole file. `path` is a real
// (already rooted) path. Returns why it failed, leaving `path` untouched, or nothing.
std::optional<std::string> replaceFile(const std::string& path, const std::string& content,
                                       mode_t mode = 0644);
// replaceFile for callers that only need to know whether it worked.
bool writeFileAtomically(const std::string& path, const std::string& content);

}  // namespace vt::platform
