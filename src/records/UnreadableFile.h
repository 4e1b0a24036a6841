#pragma once

#include <string>

namespace vt {

// What a record file that exists but cannot be loaded is left as: it is renamed to
// "<name>.unreadable-<UTC time>" beside itself, so that the next write of the records cannot
// replace what the grower may still recover by hand, and a "WARNING:" line names the new place.
// `devicePath` is the record's device path (e.g. "/data/diary.json"); `consequence` ends the
// warning ("the diary starts empty").
void setAsideUnreadable(const std::string& devicePath, const std::string& consequence);

// True when something stands at the device path that may hold what the grower wants back: a
// missing path or an empty file holds nothing.
bool holdsSomething(const std::string& devicePath);

}  // namespace vt
