#include "system/System.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>

#include "controller/VeltranoController.h"
#include "link/BoardProtocol.h"
#include "platform/CommandRunner.h"
#include "platform/Platform.h"
#include "records/Diary.h"
#include "records/MessageService.h"
#include "settings/Settings.h"

namespace vt {
namespace {

constexpr char VERSION_FILE[] = "res/mwversion.json";
// The event-log entry of an update that failed; its detail names the step and why.
constexpr char UPDATE_FAILED[] = "Software update failed!";

// Offsets of the two fields the service reads from a progress message.
constexpr size_t STEP_OFFSET = 16;
constexpr size_t PERCENT_OFFSET = 20;

// A connect to a listening socket whose backlog is full would otherwise block the worker.
constexpr timeval CONNECT_TIMEOUT{1, 0};

// How a script ended, from the raw wait status of its run.
std::string describeWaitStatus(int status) {
    if (status == -1)
        return "the script could not be started";
    if (WIFEXITED(status))
        return "exit status " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status))
        return "ended by signal " + std::to_string(WTERMSIG(status));
    return "wait status " + std::to_string(status);
}

uint32_t readU32(const unsigned char* bytes) {
    uint32_t value = 0;
    std::memcpy(&value, bytes, sizeof(value));
    return value;
}

// Files a factory reset deletes, in this order; the event log stays. The copy of a converted
// settings file of the earlier layout holds the grower's old settings and secrets too, and so
// do the temporary copies that a save cut short by a kill or a power cut leaves behind.
const char* const RESET_FILES[] = {
    "/data/settings.local.json",
    "/data/settings.local.json.bak",
    "/data/settings.local.json.legacy",
    "/data/settings.local.json.tmp",
    "/data/settings.local.json.bak.tmp",
    "/data/messages.json",
    "/data/diary.json",
};

}  // namespace

System::System(VeltranoController& controller, MessageService& messages, Diary& diary,
               Settings& settings)
    : System(controller, messages, diary, settings, Options{}) {}

System::System(VeltranoController& controller, MessageService& messages, Diary& diary,
               Settings& settings, Options options)
    : controller(controller),
      messages(messages),
      diary(diary),
      settings(settings),
      options(std::move(options)),
      versionFile(VERSION_FILE) {
    controller.onFactoryReset([this] { factoryReset(); });
    controller.setPowerCycleCallback([this] {
        if (clockSet)
            this->controller.setTime(currentTimeMs());
    });
    try {
        running = true;
        worker = std::thread([this] { workerLoop(); });
        {
            std::lock_guard<std::mutex> guard(updateState->lock);
            updateState->status.state = "idle";
        }
        platform::runCommand("sh res/scripts/bootloader.sh");
    } catch (...) {
        stopWorker();
        controller.removeFactoryReset();
        controller.setPowerCycleCallback({});
        throw;
    }
}

System::~System() {
    // The board handlers refer to this object: once these return, neither runs again.
    controller.removeFactoryReset();
    controller.setPowerCycleCallback({});
    {
        std::lock_guard<std::mutex> guard(updateState->lock);
        updateState->closed = true;
    }
    stopWorker();
    std::cout << "joined system worker" << std::endl;
}

void System::stopWorker() {
    {
        std::lock_guard<std::mutex> guard(wakeLock);
        running = false;
        // An updater that holds the connection open without sending must not hold shutdown.
        if (progressSocket >= 0)
            ::shutdown(progressSocket, SHUT_RDWR);
    }
    wake.notify_all();
    if (worker.joinable())
        worker.join();
}

// --- Software update ---

bool System::update(const std::string& image) {
    UpdateCommands commands{
        "sh res/scripts/swupdate.sh check " + platform::shellPath(image),
        "sh res/scripts/swupdate.sh apply " + platform::shellPath(image),
        "umount " + platform::shellPath("/tmp/datadst"),
    };
    {
        std::lock_guard<std::mutex> guard(updateState->lock);
        if (updateState->updating || updateState->closed)
            return false;
        updateState->updating = true;
        updateState->status.state = "check";
    }
    try {
        std::thread(runUpdate, updateState, &controller, &messages, std::move(commands)).detach();
    } catch (...) {
        std::lock_guard<std::mutex> guard(updateState->lock);
        updateState->updating = false;
        updateState->status.state = "error";
        throw;
    }
    return true;
}

void System::runUpdate(std::shared_ptr<UpdateState> state, VeltranoController* controller,
                       MessageService* messages, UpdateCommands commands) {
    // Between the scripts the gate is looked at under the lock: once the System is gone the
    // thread leaves the status, the controller and the machine alone.
    const int checked = platform::runCommand(commands.check);
    std::unique_lock<std::mutex> guard(state->lock);
    if (state->closed) {
        state->updating = false;
        return;
    }
    if (checked != 0) {
        state->status.state = "error";
        state->updating = false;
        messages->log(UPDATE_FAILED,
                      "The image was refused by its check (" + describeWaitStatus(checked) +
                          "); nothing was installed.",
                      VERBOSITY_WARNING);
        return;
    }
    controller->setIndicator(INDICATOR_UPDATE);
    state->status.state = "apply";
    state->status.progress = 0;
    guard.unlock();

    const int applied = platform::runCommand(commands.apply);
    guard.lock();
    if (state->closed) {
        state->updating = false;
        return;
    }
    const bool success = applied == 0;
    if (success)
        state->status.state = "reboot";
    guard.unlock();
    platform::runCommand(success ? "sleep 3; reboot" : commands.unmount);
    guard.lock();
    state->updating = false;
    if (success)
        return;
    state->status.state = "error";
    if (!state->closed)
        messages->log(UPDATE_FAILED,
                      "Installing the image failed (" + describeWaitStatus(applied) +
                          "); the software in use stays.",
                      VERBOSITY_ERROR);
}

UpdateStatus System::getUpdateStatus() const {
    std::lock_guard<std::mutex> guard(updateState->lock);
    return updateState->status;
}

bool System::isUpdating() const {
    std::lock_guard<std::mutex> guard(updateState->lock);
    return updateState->updating;
}

uint32_t System::progressFor(uint32_t step, uint32_t percent, uint32_t current) {
    if (step == 1)
        return static_cast<uint32_t>(percent * 0.6);
    if (step == 2)
        return static_cast<uint32_t>(60 + percent * 0.4);
    return current;
}

// --- Worker ---

void System::workerLoop() {
    while (running) {
        int socket = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (socket >= 0) {
            sockaddr_un address{};
            address.sun_family = AF_UNIX;
            const std::string path = platform::path(PROGRESS_SOCKET);
            ::setsockopt(socket, SOL_SOCKET, SO_SNDTIMEO, &CONNECT_TIMEOUT,
                         sizeof(CONNECT_TIMEOUT));
            if (path.size() < sizeof(address.sun_path)) {
                std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
                if (::connect(socket, reinterpret_cast<sockaddr*>(&address), sizeof(address)) ==
                    0) {
                    readProgress(socket);
                }
            }
            ::close(socket);
        }

        if (passes > WEBCAM_PASSES) {
            platform::runCommand("sh res/scripts/webcam.sh");
            passes = 0;
        } else {
            ++passes;
        }
        if (options.afterPass)
            options.afterPass();
        pause(options.pass);
    }
}

void System::readProgress(int socket) {
    {
        std::lock_guard<std::mutex> guard(wakeLock);
        if (!running)
            return;
        progressSocket = socket;
    }
    unsigned char message[PROGRESS_MESSAGE_SIZE];
    while (true) {
        // The stream may hand a message over in pieces; a short read is only the end when the
        // connection ends or fails.
        ssize_t got = ::recv(socket, message, sizeof(message), MSG_WAITALL);
        if (got < 0 && errno == EINTR)
            continue;
        if (got != static_cast<ssize_t>(sizeof(message)))
            break;
        const uint32_t step = readU32(message + STEP_OFFSET);
        const uint32_t percent = readU32(message + PERCENT_OFFSET);
        uint32_t progress = 0;
        {
            std::lock_guard<std::mutex> guard(updateState->lock);
            progress = progressFor(step, percent, updateState->status.progress);
            updateState->status.progress = progress;
        }
        if (options.afterProgress)
            options.afterProgress(progress);
        if (!pause(options.pass))
            break;
    }
    std::lock_guard<std::mutex> guard(wakeLock);
    progressSocket = -1;
}

bool System::pause(std::chrono::milliseconds period) {
    std::unique_lock<std::mutex> guard(wakeLock);
    return !wake.wait_for(guard, period, [this] { return !running; });
}

// --- Factory reset and reboot ---

void System::factoryReset() {
    messages.log("Factory reset issued!", "", VERBOSITY_INFO);
    // Held back before the files go, so that no save in flight writes one of them again.
    settings.holdBackSaves();
    messages.holdBackSaves();
    resetGuard.holdBackAll();
    for (const char* file : RESET_FILES)
        platform::runCommand("rm -rf " + platform::shellPath(file));
    platform::runCommand("rm -rf " + platform::shellPath("/data/csvs") + "/*");
    // The diary keeps the empty list; an entry added meanwhile stays in memory only.
    diary.clearAndHoldBack();
    controller.setIndicator(INDICATOR_REBOOT);
    std::this_thread::sleep_for(options.rebootPause);
    const int status = platform::runCommand("reboot");
    if (status != 0) {
        // The saves stay held back, or the reset would be undone: until someone restarts the
        // device every change is lost, so say so where the grower looks.
        std::cout << "ERROR: reboot after factory reset failed" << std::endl;
        messages.log("Reboot after factory reset failed",
                     "reboot exited with status " + std::to_string(status) +
                         "; changes are not saved until the device restarts",
                     VERBOSITY_ERROR);
    }
}

void System::reboot() {
    std::cout << "REBOOT REQUESTED" << std::endl;
    messages.log("Reboot requested!", "", VERBOSITY_INFO);
    controller.setIndicator(INDICATOR_REBOOT);
    std::this_thread::sleep_for(options.rebootPause);
    platform::runCommand("reboot");
}

ResetGuard::Registration System::holdBackOnReset(ResetGuard::HoldBack holdBack) {
    return resetGuard.add(std::move(holdBack));
}

// --- Clock and version ---

void System::setTime(uint64_t ms) {
    platform::runCommand("date +%s -s @" + std::to_string(ms / 1000));
    clockSet = true;
}

uint64_t System::currentTimeMs() const {
    const auto sinceEpoch = std::chrono::system_clock::now().time_since_epoch();
    return static_cast<uint64_t>(
               std::chrono::duration_cast<std::chrono::nanoseconds>(sinceEpoch).count()) /
           1000000;
}

std::string System::getVersion() const {
    return versionFile.read();
}

}  // namespace vt
