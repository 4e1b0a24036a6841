#pragma once

// The climate board as the service sees it: the application firmware on the serial link,
// its power and reset lines, its bootloader, and the control channel through which faults
// and board events are injected. Runs one event loop on the calling thread.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "board/Bootloader.h"
#include "board/Climate.h"
#include "board/ControlServer.h"
#include "board/Frame.h"
#include "board/GpioLines.h"
#include "board/Options.h"
#include "board/PseudoTerminal.h"
#include "board/Transmitter.h"

namespace vt::boardsim {

class Simulator {
public:
    // Opens the serial line and the control channel. Throws std::runtime_error.
    Simulator(Options options, std::string version);

    // Runs until `stop` is set or a "quit" command arrives.
    void run(const std::atomic<bool>& stop);

    // One control command line; the full answer, closed by "ok" or "error <reason>".
    std::string control(const std::string& line);

private:
    enum class Mode { Off, Reset, Bootloader, App };

    struct Received {
        uint64_t index;
        uint8_t id;
        uint8_t seq;
        Bytes payload;
        uint64_t timeMs;
        bool duplicate;
    };

    void followGpio(Clock::time_point now);
    void enter(Mode next, Clock::time_point now, const std::string& why);
    void receive(Clock::time_point now);
    void receiveApp(uint8_t byte, Clock::time_point now);
    void receiveBootloader(uint8_t byte, Clock::time_point now);
    void onDataFrame(const FrameParser::Event& event, Clock::time_point now);
    void handleCommand(uint8_t id, const Bytes& payload, Clock::time_point now);
    void runTimers(Clock::time_point now);
    void transmit(Clock::time_point now);
    Clock::time_point nextWake(Clock::time_point now) const;

    void queueStatus(Clock::time_point now);
    void writeOut(const Bytes& out);
    uint64_t boardClockMs() const;
    bool lineSpeedMatches() const;
    bool chance(double rate);

    std::string controlCommand(const std::vector<std::string>& words, const std::string& line,
                               std::string& answer);
    nlohmann::json state() const;

    Options options;
    std::unique_ptr<PseudoTerminal> line;
    std::unique_ptr<ControlServer> server;
    GpioLines gpio;
    Transmitter transmitter;
    FrameParser parser;
    Climate climate;
    Bootloader bootloader;
    std::mt19937_64 faultRandom;

    Mode mode = Mode::Off;
    bool quitRequested = false;
    std::string version;

    // Application state kept in RAM (lost at power-off or reset).
    bool discovery = false;
    size_t nextDevice = 0;
    uint16_t indicators = 0;
    std::optional<Bytes> lastTimerStates, lastDose, lastProgrammingMode, lastProgrammingChannel,
        lastTestLights, lastTestFan;
    std::vector<std::string> calibrations;  // the latest calibration requests
    uint64_t pollsA = 0, pollsB = 0, messagesConfirmed = 0, ignoredCommands = 0;

    // Survives power cycles, like an RTC and the board's EEPROM.
    int64_t clockOffsetMs = 0;
    Bytes image;
    uint64_t boots = 0, uploadsTaken = 0, uploadsRefused = 0;

    // Faults.
    bool silent = false;
    int64_t acksToWithhold = 0;  // -1: every acknowledgement
    uint64_t acksWithheld = 0;
    double corruptIn = 0, corruptOut = 0, dropIn = 0, dropOut = 0;
    BootFault bootFault;
    uint64_t bootFaultSessions = 0;
    bool bootFaultTaken = false;

    // Timers and pacing.
    Clock::time_point nextGpioPoll{}, nextStatus{}, nextDiscovery{}, lastClimateStep{},
        lastBootActivity{}, lastPace{};
    double credit = 0;
    std::deque<std::pair<Clock::time_point, uint8_t>> bootEchoes;
    Clock::time_point lastEchoAt{};
    bool startAppWhenEchoed = false;
    GpioLevels levels;

    // What arrived.
    std::deque<Received> received;
    uint64_t receivedCount = 0, duplicates = 0, acksReceived = 0, strayAcks = 0;
    uint64_t bytesIn = 0, bytesOut = 0, bytesLost = 0;
    struct LastHandled {
        uint8_t id;
        uint8_t seq;
        Bytes payload;
        Clock::time_point at;
    };
    std::optional<LastHandled> lastHandled;
};

}  // namespace vt::boardsim
