#pragma once

#include <string>

namespace vt::test {

// Changes the process's working directory for the lifetime of the object, so that a test can
// give the service a res/ folder of its own (small fixtures instead of the shipped resources).
class WorkingDirectory {
public:
    explicit WorkingDirectory(const std::string& dir);
    ~WorkingDirectory();
    WorkingDirectory(const WorkingDirectory&) = delete;
    WorkingDirectory& operator=(const WorkingDirectory&) = delete;

private:
    std::string previous;
};

}  // namespace vt::test
