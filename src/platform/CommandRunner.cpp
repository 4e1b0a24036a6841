#include "platform/CommandRunner.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <stdexcept>

namespace vt::platform {
namespace {

std::mutex runnerLock;
std::shared_ptr<CommandRunner> installedRunner;

}  // namespace

int ShellRunner::run(const std::string& command) {
    return std::system(command.c_str());
}

std::string ShellRunner::read(const std::string& command) {
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr)
        throw std::runtime_error("popen() failed!");
    std::string output;
    char buffer[128];
    while (fgets(buffer, sizeof(buffer), pipe) != nullptr)
        output += buffer;
    pclose(pipe);
    return output;
}

void setCommandRunner(std::shared_ptr<CommandRunner> runner) {
    std::lock_guard<std::mutex> guard(runnerLock);
    installedRunner = std::move(runner);
}

std::shared_ptr<CommandRunner> commandRunner() {
    std::lock_guard<std::mutex> guard(runnerLock);
    if (!installedRunner)
        installedRunner = std::make_shared<ShellRunner>();
    return installedRunner;
}

int runCommand(const std::string& command) {
    return commandRunner()->run(command);
}

std::string readCommand(const std::string& command) {
    return commandRunner()->read(command);
}

}  // namespace vt::platform

namespace vt {

std::string exec(const std::string& command) {
    return platform::readCommand(command);
}

}  // namespace vt
