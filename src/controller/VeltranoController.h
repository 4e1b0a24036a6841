#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "controller/ControlSettings.h"
#include "controller/Doser.h"
#include "controller/DoserSettings.h"
#include "controller/Firmware.h"
#include "controller/SensorErrors.h"
#include "controller/Timer.h"
#include "link/BoardProtocol.h"
#include "link/CommandInterface.h"
#include "link/StatusSource.h"

namespace vt {

class MessageService;
class Settings;

// Called after every power cycle of the board that the controller executed; System pushes the
// clock to the board again from it. Runs on the serial reader thread.
using PowerCycleCallback = std::function<void()>;

// The service's model of the climate board: its latest status, its clock, the devices it
// discovered, and the configuration the service pushes to it (control settings, pairing,
// switching timers, doser). It owns the serial link to the board, handles the board's reports
// on it and offers one operation per board command. The control link thread checks the board's
// firmware, opens the link and runs the 5-second cycle.
//
// Every operation may be called from any thread. Getters hand out whole copies.
class VeltranoController : public StatusSource {
public:
    static constexpr std::chrono::milliseconds CYCLE_PERIOD{5000};
    // How long the link thread waits before it tries a port that would not open again.
    static constexpr std::chrono::milliseconds OPEN_RETRY_PERIOD{3000};
    // The most switching timers the controller keeps, at start and at run time.
    static constexpr size_t MAX_TIMERS = 7;
    // The doser doses only on a status reported within this many control-link cycles.
    static constexpr uint32_t STATUS_FRESH_CYCLES = 3;

    // Tests only: another port, shorter periods, no firmware check, a hold at each cycle. The
    // device uses the defaults through the two-argument constructor.
    struct Options {
        std::string device = CommandInterface::DEVICE;
        std::chrono::milliseconds resendPeriod = CommandInterface::RESEND_PERIOD;
        std::chrono::milliseconds cyclePeriod = CYCLE_PERIOD;
        std::chrono::milliseconds openRetryPeriod = OPEN_RETRY_PERIOD;
        bool checkFirmware = true;
        // The check's port should be `device`.
        FirmwareOptions firmware;
        // Called on the link thread as each cycle begins, after its pause, with the cycle's
        // number (from 1); a test may hold the cycle there.
        std::function<void(unsigned cycle)> beforeCycle;
    };

    // Reads the sections "controller", "pairing", "timers" (the first MAX_TIMERS), "doser"
    // and "doser_calibration", registers the board's report handlers and queues the control
    // settings and the pairing for the board. Throws the JSON library's error when a section
    // lacks a key or holds a value of the wrong kind.
    VeltranoController(Settings& settings, MessageService& messages);
    VeltranoController(Settings& settings, MessageService& messages, Options options);
    // Ends the control link (as disconnect does), then the serial link.
    ~VeltranoController() override;

    VeltranoController(const VeltranoController&) = delete;
    VeltranoController& operator=(const VeltranoController&) = delete;

    // --- Control link ---

    // Starts the control link thread and returns at once. Call once.
    void connect();
    // Marks the link down, stops and joins the link thread, prints "joined api controller" and
    // closes the serial link. The destructor calls it; a second call does nothing.
    void disconnect();

    // The board's clock in milliseconds since the epoch. Blocks until the board has reported
    // it, asking again about once a second; empty when the controller stops first.
    std::optional<uint64_t> getTime();

    // A wait for the board's clock that counts as a caller of getTime from the moment it is
    // handed out, so the destructor waits for it even when the thread that is to use it has
    // not run yet. Move-only; get() may be called once.
    class TimeWait {
    public:
        TimeWait(TimeWait&& other) noexcept;
        TimeWait& operator=(TimeWait&&) = delete;
        TimeWait(const TimeWait&) = delete;
        TimeWait& operator=(const TimeWait&) = delete;
        ~TimeWait();
        // As getTime; also empty once cancelTimeWaits has been called after this wait began.
        std::optional<uint64_t> get();

    private:
        friend class VeltranoController;
        TimeWait(VeltranoController& controller, uint64_t generation);
        VeltranoController* controller;
        uint64_t generation;
    };
    // Registers a wait on the calling thread.
    TimeWait beginTimeWait();
    // Ends every wait for the board's clock begun before this call (getTime's included): once
    // it returns none of them asks the board again. Waits begun later are not affected.
    void cancelTimeWaits();

    // --- Queries (whole copies) ---

    ControlStatus getStatus() const override;
    // The latest status with the number of status reports taken before it (0: the initial
    // all-zero record), both read at once.
    ControlStatus getStatus(uint64_t& reportNumber) const;
    // The number of status reports taken since start; a cheap look for whether a copy made
    // earlier is still the latest.
    uint64_t statusReports() const override;
    // How long ago (steady clock) the latest status report arrived; empty before the first.
    std::optional<std::chrono::milliseconds> statusReportAge() const;
    // True once the board has sent a status report; false again once the link is ended.
    bool isLinkUp() const override;
    ControlSettings getSettings() const;
    Pairing getPairing() const;
    std::vector<BindingInfo> discoveredDevices() const;
    std::vector<Timer> timers() const;
    // One timer with whether it is on now.
    struct TimerNow {
        std::string name;
        bool enabled = false;
        bool on = false;
    };
    // The timers in list order, each with whether it is on now by the same rule and day phase
    // as the states sent to the board every cycle.
    std::vector<TimerNow> timersNow() const;
    DoserSettings doserSettings() const;
    DoserCalibration doserCalibration() const;
    // The sensor failures the board reported that still stand (see SensorErrors).
    std::vector<SensorErrors::Error> sensorErrors() const;
    // Ends the failure of a reading (a status key); false for a key no failure can concern.
    bool dismissSensorError(const std::string& reading);
    // Progress and state of a firmware upload (read by the update status).
    float firmwareProgress() const;
    bool firmwareUploading() const;

    // --- Senders: queue one board command and return at once ---

    void setTime(uint64_t millisecondsSinceEpoch);
    void setProgrammingMode(bool enabled, bool zktMode);
    void setProgrammingChannel(uint8_t channel, bool value);
    void setIndicator(uint16_t mask);
    void clearIndicator(uint16_t mask);
    void enableDiscovery();
    // Also empties the discovered-device list.
    void disableDiscovery();
    void calibratePh4();
    void calibratePh7();
    void calibrateEc14();
    void testLights(uint8_t pwm);
    void testFan(uint8_t pwm);
    // Runs one pump (module 1-3, pump 1-4) for `duration` seconds; other numbers send an
    // all-zero packet. Throws std::invalid_argument, and sends nothing, when the duration does
    // not fit a packet slot (NaN, infinite, negative, or more than 6553.5 s).
    void runDoserPump(uint32_t module, uint32_t pump, float duration);
    // Lets the doser decide on the latest status; queues CMD_DOSE when it doses. Without a
    // status report from the board within the last STATUS_FRESH_CYCLES cycles the readings
    // count as absent, so no rule applies.
    void sendDoserState();
    // Queues CMD_TIMER_STATES with the configured and active masks of the first eight timers.
    void sendTimerStates();

    // --- Setters: save the section first, then store the record (and send it) ---
    // A save that fails throws SaveFailed and changes nothing: not the record, not the board,
    // not the document.

    void setPairing(uint32_t fan, uint32_t light, uint32_t hydrosensor, uint32_t pump1,
                    uint32_t pump2, uint32_t pump3);
    // Sends the record (with the section's radio code) and logs the old and new section.
    void setSettings(ControlSettings newSettings);
    // Throws std::invalid_argument, and changes nothing, for more than MAX_TIMERS timers.
    void setTimers(std::vector<Timer> newTimers);
    void setDoserSettings(DoserSettings newSettings);
    void setDoserCalibration(DoserCalibration newCalibration);

    // --- Board events ---

    // Runs `f` (on the serial reader thread) whenever the board asks for a factory reset.
    template <typename F>
    void onFactoryReset(F&& f) {
        installFactoryReset(std::function<void()>(std::forward<F>(f)));
    }
    // Removes the factory-reset callable; once this returns it is not running and never runs
    // again. Must not be called from inside the callable.
    void removeFactoryReset();

    // Installs the callback run after every executed power cycle; an empty one removes it.
    // Once this returns, an earlier callback is not running and never runs again. Must not be
    // called from inside a callback.
    void setPowerCycleCallback(PowerCycleCallback callback);

    // The board's power cycle over the GPIO lines: power off (line 19 high) with the UART and
    // reset lines low for 1 s, power on, lines released and the UART lines given back to the
    // mini-UART. When a step throws, the lines are released as far as they will go (power on,
    // the other lines high, every line it exported unexported, the UART lines back in ALT5)
    // and the error is thrown on.
    static void powerCycleBoard();

private:
    // Best effort after a failed power cycle; ignores its own errors.
    static void releaseLines(const std::vector<int32_t>& exported);

    // Board reports, on the serial reader thread.
    void onControlStatus(ControlStatus report);
    void onTime(Time report);
    void onMessages(Messages report);
    void onBindingInfo(BindingInfo report);
    void onPowerCycleRequest(const uint8_t* payload, uint16_t length);

    void installFactoryReset(std::function<void()> callable);
    void runFactoryReset();

    void linkLoop();
    // Puts GPIO lines left exported by a run killed mid-sequence as the board needs them to run.
    static void restoreLinesLeftExported();
    bool openLink();
    void cycle();
    void updateIndicators();
    void checkResponse();
    void requestRestart();
    // Waits `period` or until the controller stops; false when it stops.
    bool pause(std::chrono::milliseconds period);
    bool stopping();

    void sendSettingsRecord(const ControlSettings& record);
    void sendPairingRecord(const Pairing& record);

    // Handlers of the serial link look at the gate before they touch the controller, so that
    // none runs once the controller is being destroyed. Shared with the handlers, which may
    // outlive the controller's other members inside the serial link.
    struct HandlerGate {
        std::mutex lock;
        bool open = true;
    };
    template <typename T>
    void handle(COMMAND_IDS id, void (VeltranoController::*member)(T));

    // One run of the restart command, shared with the thread that runs it.
    struct RestartRun {
        std::mutex lock;
        std::condition_variable done;
        bool finished = false;
        bool abandoned = false;
    };

    ControlStatus status{};
    // Both guarded by stateLock; statusReportCount is also read without it.
    std::atomic<uint64_t> statusReportCount{0};
    std::optional<std::chrono::steady_clock::time_point> statusArrived;
    ControlSettings controlSettings{};
    CommandInterface commandInterface;
    std::atomic<bool> running{false};
    std::thread linkThread;
    std::atomic<bool> timeReceived{false};
    uint64_t boardTime = 0;  // guarded by stateLock
    Settings& settings;
    MessageService& messages;
    std::atomic<bool> linkUp{false};
    Firmware firmware;
    Pairing pairing{};
    std::vector<BindingInfo> discovered;
    std::vector<Timer> timerList;
    std::atomic<uint32_t> noResponseCount{0};
    Doser doser;
    SensorErrors sensorFailures;
    int32_t indicatorLevel = 1;  // link thread only
    std::atomic<uint32_t> powerCycleBudget{0};
    PowerCycleCallback powerCycleCallback;  // guarded by callbackLock

    const Options options;
    std::shared_ptr<HandlerGate> gate = std::make_shared<HandlerGate>();
    // Set while the link has set an indicator bit that it may clear again; link thread only.
    bool indicatorSet = false;
    uint32_t bootReports = 0;  // serial reader thread only

    // Guards status (with its report count and arrival), boardTime, controlSettings, pairing,
    // the discovered devices and timers.
    mutable std::mutex stateLock;
    // Serialises the setters, so that a record and its section always change together.
    std::mutex configLock;
    // Held while a board callable runs, so that replacing one waits for a running call.
    std::mutex callbackLock;
    std::function<void()> factoryReset;

    // Wakes the link thread's pauses and the clock wait when the controller stops.
    std::mutex wakeLock;
    std::condition_variable wake;
    bool stopRequested = false;
    bool disconnected = false;
    unsigned timeWaiters = 0;  // time waits handed out and not yet ended
    // Waits begun under an older generation have been cancelled.
    uint64_t timeWaitGeneration = 0;
    std::shared_ptr<RestartRun> restart;
};

}  // namespace vt
