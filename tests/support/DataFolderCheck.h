#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace vt::test {

// Every regular file under a folder, by its path relative to it, with its content.
using FolderContent = std::map<std::string, std::string>;
FolderContent readFolder(const std::string& dir);

// What a round of writes may have left, as the driver of the writes knows it.
struct RoundExpectation {
    // The `system.name` every settings file must hold; empty before it was accepted once.
    std::string marker;
    // The `climate.co2` values the local settings file and its backup may hold.
    std::set<uint64_t> localCo2;
    std::set<uint64_t> backupCo2;
    // Diary notes of this round: answered as accepted (so they must be there), and all posted.
    std::set<std::string> acceptedNotes;
    std::set<std::string> postedNotes;
};

// Checks the service's data folder after it was killed against the folder as it was before
// the round: every file whole and readable, rewritten files holding an old or a new state,
// append-only files grown only by whole lines, the settings never back at their defaults.
class DataFolderCheck {
public:
    // The faults found, one line each; empty when the folder is sound.
    std::vector<std::string> check(const FolderContent& before, const FolderContent& after,
                                   const RoundExpectation& expected);

    size_t filesChecked() const { return checked; }
    // The files checked, by what they hold ("settings", "history", ...).
    const std::map<std::string, size_t>& checkedByKind() const { return byKind; }

private:
    void checkSettings(const std::string& name, const std::string& text, const std::string& marker,
                       const std::set<uint64_t>& co2);
    void checkMessages(const std::string& text);
    void checkLog(const std::string& before, const std::string& after);
    void checkDiary(const std::string& before, const std::string& after,
                    const RoundExpectation& expected);
    void checkHistory(const std::string& name, const std::string& before, const std::string& after);
    void fault(const std::string& text);

    std::vector<std::string> faults;
    size_t checked = 0;
    std::map<std::string, size_t> byKind;
};

}  // namespace vt::test
