#include "support/ProcessTree.h"

#include <dirent.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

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

// Reaped here, or gone, or dead and left to a reaper other than this process.
bool ended(pid_t pid) {
    int status = 0;
    const pid_t reaped = ::waitpid(pid, &status, WNOHANG);
    if (reaped == pid)
        return true;
    if (reaped == 0 || errno != ECHILD)
        return false;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line))
        return true;
    const auto close = line.rfind(')');
    return close != std::string::npos && line.size() > close + 2 && line[close + 2] == 'Z';
}

}  // namespace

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
        waitUntil([child] { return ended(child); }, 10000);
}

}  // namespace vt::test
