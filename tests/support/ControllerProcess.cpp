#include "support/ControllerProcess.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <thread>

#include "records/MessageService.h"
#include "settings/Settings.h"
#include "support/Sandbox.h"

namespace vt::test {
namespace {

using namespace std::chrono_literals;

[[noreturn]] void serve(VeltranoController::Options options) {
    ::alarm(120);  // a shutdown that hangs ends with SIGALRM instead of hanging the test
    // SIGTERM is blocked before any thread starts (each inherits the mask) and taken with
    // sigwait, as the service takes it. A handler would run on whichever thread the signal
    // lands on, and ThreadSanitizer holds a signal that lands on a thread inside system()
    // until the command returns: a restart command that waits for this process to end would
    // then wait for ever.
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    if (::pthread_sigmask(SIG_BLOCK, &stop, nullptr) != 0)
        _exit(3);
    try {
        Settings settings;
        MessageService::Options messageOptions;
        messageOptions.saverPeriod = 1s;
        MessageService messages(messageOptions);
        auto controller =
            std::make_unique<VeltranoController>(settings, messages, std::move(options));
        controller->connect();

        int number = 0;
        while (::sigwait(&stop, &number) != 0) {
        }
        std::cout << "received signal " << number << std::endl;
        const auto received = std::chrono::steady_clock::now();
        controller.reset();
        const auto stopped = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now() - received);
        std::cout << "controller stopped after " << stopped.count() << " ms" << std::endl;
    } catch (const std::exception& error) {
        std::cout << "ERROR: " << error.what() << std::endl;
        _exit(2);
    }
    std::cout << "service ended" << std::endl;
    _exit(0);
}

}  // namespace

ControllerProcess::ControllerProcess(VeltranoController::Options options, std::string outputFile,
                                     std::vector<std::pair<std::string, std::string>> environment)
    : outputPath(std::move(outputFile)) {
    std::cout.flush();
    child = ::fork();
    if (child < 0)
        throw std::runtime_error("fork failed");
    if (child == 0) {
        const int out = ::open(outputPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        ::dup2(out, STDOUT_FILENO);
        ::dup2(out, STDERR_FILENO);
        for (const auto& [name, value] : environment)
            ::setenv(name.c_str(), value.c_str(), 1);
        ::setenv("SERVICE_PID", std::to_string(::getpid()).c_str(), 1);
        serve(std::move(options));
    }
}

ControllerProcess::~ControllerProcess() {
    if (!exited && child > 0) {
        ::kill(child, SIGKILL);
        ::waitpid(child, nullptr, 0);
    }
}

void ControllerProcess::terminate() const {
    ::kill(child, SIGTERM);
}

int ControllerProcess::waitExit(std::chrono::milliseconds bound) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (!exited) {
        int raw = 0;
        const pid_t done = ::waitpid(child, &raw, WNOHANG);
        if (done == child) {
            exited = true;
            status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
            break;
        }
        if (std::chrono::steady_clock::now() > deadline)
            return -1;
        std::this_thread::sleep_for(10ms);
    }
    return status;
}

std::string ControllerProcess::output() const {
    return readFile(outputPath);
}

long ControllerProcess::stopMilliseconds() const {
    const std::string text = output();
    const std::string marker = "controller stopped after ";
    const auto at = text.find(marker);
    if (at == std::string::npos)
        return -1;
    return std::strtol(text.c_str() + at + marker.size(), nullptr, 10);
}

}  // namespace vt::test
