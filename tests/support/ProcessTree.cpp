#include "support/ProcessTree.h"

#include <dirent.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "support/Patience.h"
#include "support/ServiceProcess.h"

namespace vt::test {
namespace {

// The parent of every process /proc lists now.
std::map<pid_t, pid_t> parents() {
    std::map<pid_t, pid_t> parentOf;
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr)
        return parentOf;
    while (dirent* entry = ::readdir(proc)) {
        char* end = nullptr;
        const long pid = std::strtol(entry->d_name, &end, 10);
        if (pid <= 0 || *end != '\0')
            continue;
        std::ifstream stat(std::string("/proc/") + entry->d_name + "/stat");
        std::string line;
        if (!std::getline(stat, line))
            continue;
        // The command name in brackets may hold blanks and brackets: the fields after it are
        // found from the last ')'.
        const auto close = line.rfind(')');
        if (close == std::string::npos)
            continue;
        std::istringstream fields(line.substr(close + 1));
        char state = 0;
        pid_t parent = 0;
        if (fields >> state >> parent)
            parentOf[static_cast<pid_t>(pid)] = parent;
    }
    ::closedir(proc);
    return parentOf;
}

// The state letter of a /proc stat file ('R', 'S', 'T', 'Z', ...); 0 when it cannot be read.
char stateIn(const std::string& statFile) {
    std::ifstream stat(statFile);
    std::string line;
    if (!std::getline(stat, line))
        return 0;
    const auto close = line.rfind(')');
    return close != std::string::npos && line.size() > close + 2 ? line[close + 2] : 0;
}

char stateOf(pid_t pid) {
    return stateIn("/proc/" + std::to_string(pid) + "/stat");
}

// Whether every thread of `pid` has stopped (or the process is gone).
bool stopped(pid_t pid) {
    std::error_code error;
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    for (std::filesystem::directory_iterator it(tasks, error), end; !error && it != end;
         it.increment(error)) {
        const char state = stateIn(it->path().string() + "/stat");
        if (state != 0 && state != 'T' && state != 't' && state != 'Z')
            return false;
    }
    return true;
}

}  // namespace

bool hasEnded(pid_t pid) {
    int status = 0;
    const pid_t reaped = ::waitpid(pid, &status, WNOHANG);
    if (reaped == pid)
        return true;
    if (reaped == 0 || errno != ECHILD)
        return false;
    const char state = stateOf(pid);
    return state == 0 || state == 'Z';
}

void becomeSubreaper() {
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
}

std::vector<pid_t> descendantsOf(pid_t pid) {
    const std::map<pid_t, pid_t> parentOf = parents();
    std::vector<pid_t> found;
    std::vector<pid_t> frontier = {pid};
    while (!frontier.empty()) {
        const pid_t parent = frontier.back();
        frontier.pop_back();
        for (const auto& [child, itsParent] : parentOf) {
            if (itsParent == parent) {
                found.push_back(child);
                frontier.push_back(child);
            }
        }
    }
    return found;
}

std::vector<pid_t> freezeTree(pid_t pid) {
    ::kill(pid, SIGSTOP);
    // The signal takes effect a moment later; until then the process may still start a command.
    waitUntil([pid] { return stopped(pid); }, PATIENT_WAIT_MS);
    std::vector<pid_t> frozen;
    for (;;) {
        bool more = false;
        for (pid_t child : descendantsOf(pid)) {
            if (std::find(frozen.begin(), frozen.end(), child) == frozen.end()) {
                ::kill(child, SIGSTOP);
                frozen.push_back(child);
                more = true;
            }
        }
        if (!more)
            return frozen;
    }
}

void killFrozenTree(pid_t pid, const std::vector<pid_t>& descendants) {
    ::kill(pid, SIGKILL);
    for (pid_t child : descendants)
        ::kill(child, SIGKILL);
    for (pid_t child : descendants)
        waitUntil([child] { return hasEnded(child); }, test::PATIENT_WAIT_MS);
}

}  // namespace vt::test
