/*
 * Reads figures of a running process, and of the machine's TCP table, from the text files under
 * /proc. Each call reads the file again, so a test can sample the same process before and after a
 * step and compare; a process that has gone shows as -1 or as zero entries.
 */
#include "support/ProcessFigures.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace vt::test {
namespace {

// Counts the entries of a /proc directory. An error stops the count, so a directory that cannot be
// opened, as when the process has ended, gives 0.
std::size_t entries(const std::string& dir) {
    std::error_code failed;
    std::size_t count = 0;
    for (std::filesystem::directory_iterator entry(dir, failed), end; !failed && entry != end;
         entry.increment(failed))
        ++count;
    return count;
}

// A figure of /proc/PID/status given in kB, by its field name ("VmRSS:"); -1 when there is none.
long statusKiB(pid_t pid, const std::string& field) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        // Only a line that starts with the field counts; std::stol skips the blanks after the name
        // and stops at " kB".
        if (line.rfind(field, 0) == 0)
            return std::stol(line.substr(field.size()));
    }
    return -1;
}

}  // namespace

long residentKiB(pid_t pid) {
    return statusKiB(pid, "VmRSS:");
}

long peakResidentKiB(pid_t pid) {
    return statusKiB(pid, "VmHWM:");
}

bool resetPeakResident(pid_t pid) {
    std::ofstream file("/proc/" + std::to_string(pid) + "/clear_refs");
    // Writing 5 to clear_refs is the kernel's request to reset the peak resident size.
    file << "5";
    file.flush();
    return static_cast<bool>(file);
}

double cpuSeconds(pid_t pid) {
    std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    if (!std::getline(file, stat))
        return -1;
    // The name in parentheses may hold blanks; the fields after it are plain. utime and stime
    // are the 12th and 13th after the name (fields 14 and 15).
    std::istringstream fields(stat.substr(stat.rfind(')') + 1));
    std::string field;
    // After the name come the state, the parent and nine more fields; skipping these eleven leaves
    // utime next.
    for (int i = 0; i < 11; ++i)
        fields >> field;
    unsigned long long user = 0;
    unsigned long long system = 0;
    if (!(fields >> user >> system))
        return -1;
    // Both are clock ticks: 150 user plus 50 system at 100 ticks a second gives 2.0 s.
    return double(user + system) / double(::sysconf(_SC_CLK_TCK));
}

std::size_t threadCount(pid_t pid) {
    return entries("/proc/" + std::to_string(pid) + "/task");
}

std::size_t openDescriptors(pid_t pid) {
    return entries("/proc/" + std::to_string(pid) + "/fd");
}

std::size_t serverConnections(int port) {
    constexpr const char* LISTENING = "0A";
    constexpr const char* TIME_WAIT = "06";
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::getline(table, line);  // the column names
    std::size_t count = 0;
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state;
        fields >> slot >> local >> remote >> state;
        const auto colon = local.find(':');
        // Matches on the local port alone, parsed from hexadecimal ("1F90" is 8080), and reads
        // only the IPv4 table.
        if (colon == std::string::npos || std::stoi(local.substr(colon + 1), nullptr, 16) != port)
            continue;
        if (state != LISTENING && state != TIME_WAIT)
            ++count;
    }
    return count;
}

}  // namespace vt::test
