#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "system/ResetGuard.h"
#include "system/VersionFile.h"

namespace vt {

class Diary;
class MessageService;
class Settings;
class VeltranoController;

// The software update as the web interface follows it.
struct UpdateStatus {
    // "idle" (until the first update), "check", "apply", "reboot" or "error".
    std::string state;
    // Percent of the image applied so far, 0-100.
    uint32_t progress = 0;
};

// The service's hand on the operating system: software updates through the swupdate scripts
// with their progress, factory reset, reboot, the system clock, the service's version and the
// webcam picture. It also answers two board events: the board's factory-reset request, and a
// power cycle of the board, after which it pushes the clock back to the board once the clock has
// been set.
//
// Every operation may be called from any thread.
class System {
public:
    // Tests only: shorter periods, and hooks to follow the worker. The device uses the defaults.
    struct Options {
        // The worker's pause between passes, and between two progress messages it takes.
        std::chrono::milliseconds pass{1000};
        // The pause between announcing a reboot to the board and rebooting.
        std::chrono::milliseconds rebootPause{2000};
        // Called by the worker at the end of every pass, before its pause.
        std::function<void()> afterPass;
        // Called by the worker with the progress after every progress message it took.
        std::function<void(uint32_t progress)> afterProgress;
    };

    // Takes over the board's factory-reset request and the power-cycle callback of `controller`,
    // starts the worker and runs the bootloader script. `settings` is held back from saving by
    // a factory reset, as are the message list and (after it is cleared) the diary.
    System(VeltranoController& controller, MessageService& messages, Diary& diary,
           Settings& settings);
    System(VeltranoController& controller, MessageService& messages, Diary& diary,
           Settings& settings, Options options);
    // Removes the board handlers, ends a running update's use of this object, stops and joins
    // the worker and prints "joined system worker". A running update script is not waited for.
    ~System();

    System(const System&) = delete;
    System& operator=(const System&) = delete;

    // Starts the update of the image at the device path `image` on a detached thread and
    // returns at once. Refused (false, the status left with the running one) while another
    // update runs.
    bool update(const std::string& image);
    UpdateStatus getUpdateStatus() const;
    // True from the moment update() accepted an image until its thread has ended (after the
    // reboot command, or in the error state).
    bool isUpdating() const;

    // Deletes the settings, messages, diary and sensor history files, keeps every saver from
    // writing them again, announces the reboot to the board and reboots.
    void factoryReset();
    void reboot();

    // Sets the system clock to `ms` (milliseconds since the epoch) cut to whole seconds.
    void setTime(uint64_t ms);
    uint64_t currentTimeMs() const;

    // The "version" text of res/mwversion.json, read again when the file changed. Throws the JSON
    // library's error when the file is missing or malformed or has no text "version".
    std::string getVersion() const;

    // Another saver that a factory reset must hold back, for components built after this one.
    [[nodiscard]] ResetGuard::Registration holdBackOnReset(ResetGuard::HoldBack holdBack);

    // The device path of swupdate's progress socket.
    static constexpr const char* PROGRESS_SOCKET = "/tmp/swupdateprog";
    // The size of one progress message on that socket.
    static constexpr size_t PROGRESS_MESSAGE_SIZE = 2400;
    // The webcam script runs when the pass counter has passed this value.
    static constexpr int WEBCAM_PASSES = 29;

    // The progress that a progress message of `step` at `percent` gives, or `current` when the
    // step is neither the first nor the second.
    static uint32_t progressFor(uint32_t step, uint32_t percent, uint32_t current);

private:
    // What an update thread shares with this object; it may outlive it.
    struct UpdateState {
        mutable std::mutex lock;
        UpdateStatus status;
        bool updating = false;  // an update thread is running
        bool closed = false;    // the System is gone: the update thread touches nothing more
    };

    // The commands of one update, built from the image path before the thread starts.
    struct UpdateCommands {
        std::string check;
        std::string apply;
        std::string unmount;
    };
    // The update thread. It reaches the controller and the event log only through `state`'s
    // gate. A failed step is entered in the event log with its reason.
    static void runUpdate(std::shared_ptr<UpdateState> state, VeltranoController* controller,
                          MessageService* messages, UpdateCommands commands);
    void workerLoop();
    void readProgress(int socket);
    // Sleeps `period`; false when the worker is to stop.
    bool pause(std::chrono::milliseconds period);
    void stopWorker();

    const std::shared_ptr<UpdateState> updateState = std::make_shared<UpdateState>();
    VeltranoController& controller;
    MessageService& messages;
    std::atomic<bool> running{false};
    std::thread worker;
    Diary& diary;
    std::atomic<bool> clockSet{false};

    Settings& settings;
    const Options options;
    ResetGuard resetGuard;
    int passes = 0;  // worker only

    // Wakes the worker's pauses, and lets the destructor shut down the socket it reads.
    std::mutex wakeLock;
    std::condition_variable wake;
    int progressSocket = -1;  // guarded by wakeLock

    mutable VersionFile versionFile;
};

}  // namespace vt
