// The control link: the thread that keeps the board in step every five seconds, the firmware
// check at its start, power cycling on the board's request and the restart of a silent board.
#include "controller/VeltranoController.h"

#include <algorithm>
#include <exception>
#include <iostream>
#include <thread>

#include "controller/gpio.h"
#include "link/ExceptionText.h"
#include "platform/CommandRunner.h"
#include "records/MessageService.h"

namespace vt {
namespace {

using namespace std::chrono_literals;

constexpr auto FIRMWARE_CHECK_DELAY = 100ms;
constexpr uint32_t NO_RESPONSE_LIMIT = 20;
constexpr const char* RESTART_COMMAND = "systemctl restart middleware";
constexpr uint32_t POWER_CYCLE_BUDGET_LIMIT = 50;
constexpr uint32_t POWER_CYCLE_CHARGE = 20;
constexpr auto POWER_OFF_TIME = 1000ms;
constexpr auto POWER_ON_SETTLE_TIME = 100ms;

// GPIO lines (BCM numbers): the board's power switch, the UART's TX and RX, and the two lines
// of the bootloader reset.
constexpr int32_t POWER_LINE = 19;
constexpr int32_t UART_TX_LINE = 14;
constexpr int32_t UART_RX_LINE = 15;
constexpr int32_t RESET_LINE = 7;
constexpr int32_t BOOT_SELECT_LINE = 21;
constexpr int32_t ALT5 = 5;  // the mini-UART behind /dev/ttyS0

}  // namespace

// ---------------------------------------------------------------------------------------------
// Power cycle

void VeltranoController::onPowerCycleRequest(const uint8_t*, uint16_t) {
    std::cout << "POWERCYCLE REQUESTED!" << std::endl;
    if (powerCycleBudget >= POWER_CYCLE_BUDGET_LIMIT) {
        messages.log("AVR controller powercycle limit reached!", "", VERBOSITY_ERROR);
        std::cout << "POWERCYCLE DENIED!" << std::endl;
        return;
    }

    // This runs on the serial reader itself, which must survive whatever fails here: the
    // failure is printed, the lines are released (powerCycleBoard does that) and the link is
    // opened again.
    try {
        commandInterface.close();
        powerCycleBoard();
        commandInterface.open();
    } catch (...) {
        const std::string failure = describeCurrentException();
        std::cout << "POWERCYCLE FAILED: " << failure << std::endl;
        // The lines are back as far as they would go; without the link the board could not
        // report or ask again until the no-response rule restarts the service.
        try {
            commandInterface.open();
        } catch (...) {
            std::cout << "POWERCYCLE REOPEN FAILED: " << describeCurrentException() << std::endl;
        }
        // A failed cycle costs like an executed one: a board that keeps asking while the lines
        // fail would otherwise have its link closed and reopened without limit.
        powerCycleBudget += POWER_CYCLE_CHARGE;
        messages.log("AVR controller powercycle failed!", failure, VERBOSITY_ERROR);
        return;
    }
    try {
        std::lock_guard<std::mutex> guard(callbackLock);
        if (powerCycleCallback)
            powerCycleCallback();
    } catch (...) {
        std::cout << "POWERCYCLE CALLBACK FAILED: " << describeCurrentException() << std::endl;
    }

    powerCycleBudget += POWER_CYCLE_CHARGE;
    messages.log("AVR controller requested a powercycle!", "", VERBOSITY_WARNING);
    std::cout << "POWERCYCLE EXECUTED!" << std::endl;
}

void VeltranoController::powerCycleBoard() {
    const int32_t lines[] = {POWER_LINE, UART_TX_LINE, UART_RX_LINE, RESET_LINE, BOOT_SELECT_LINE};
    // The lines this sequence has exported and not yet given back.
    std::vector<int32_t> exported;
    auto unexport = [&exported](int32_t line) {
        gpio::unexportPin(line);
        exported.erase(std::remove(exported.begin(), exported.end(), line), exported.end());
    };
    try {
        for (int32_t line : lines) {
            gpio::exportPin(line);
            exported.push_back(line);
        }
        for (int32_t line : lines)
            gpio::setDirection(line, "out");

        // Power off, with the UART and the bootloader reset lines held low meanwhile.
        gpio::setValue(POWER_LINE, 1);
        for (int32_t line : {UART_TX_LINE, UART_RX_LINE, RESET_LINE, BOOT_SELECT_LINE})
            gpio::setValue(line, 0);
        std::this_thread::sleep_for(POWER_OFF_TIME);

        gpio::setValue(POWER_LINE, 0);
        for (int32_t line : {UART_TX_LINE, UART_RX_LINE, RESET_LINE, BOOT_SELECT_LINE})
            gpio::setValue(line, 1);

        for (int32_t line : {POWER_LINE, UART_TX_LINE, UART_RX_LINE})
            unexport(line);
        gpio::setAltFunction(UART_TX_LINE, ALT5);
        gpio::setAltFunction(UART_RX_LINE, ALT5);
        for (int32_t line : {RESET_LINE, BOOT_SELECT_LINE})
            unexport(line);
    } catch (...) {
        releaseLines(exported);
        throw;
    }
    std::this_thread::sleep_for(POWER_ON_SETTLE_TIME);
}

void VeltranoController::releaseLines(const std::vector<int32_t>& exported) {
    // Whatever step failed, the board must not stay without power, a line left exported would
    // make every later export (and so every later power cycle) fail, and the UART lines must
    // go back to the mini-UART or the link stays dead. Each step is tried on its own; their
    // failures are of no further use.
    auto attempt = [](auto&& step) {
        try {
            step();
        } catch (...) {
        }
    };
    attempt([] { gpio::setValue(POWER_LINE, 0); });
    for (int32_t line : {UART_TX_LINE, UART_RX_LINE, RESET_LINE, BOOT_SELECT_LINE})
        attempt([line] { gpio::setValue(line, 1); });
    for (int32_t line : exported)
        attempt([line] { gpio::unexportPin(line); });
    attempt([] { gpio::setAltFunction(UART_TX_LINE, ALT5); });
    attempt([] { gpio::setAltFunction(UART_RX_LINE, ALT5); });
}

// A run killed in the middle of a power cycle (or of the bootloader reset before an upload)
// leaves its lines exported as it had them: the power line perhaps high, the board without
// power; the reset and boot-select lines perhaps low, the board held in reset or, once the
// reset is let go, in its bootloader; the UART lines as plain GPIO, so that the board is never
// heard until the box reboots. Before anything talks to the board, each line found exported is
// put as a finished power cycle leaves it. Lines not exported are left alone, and /dev/mem is
// opened only for a UART line that was exported.
void VeltranoController::restoreLinesLeftExported() {
    std::vector<int32_t> found;
    for (int32_t line : {POWER_LINE, UART_TX_LINE, UART_RX_LINE, RESET_LINE, BOOT_SELECT_LINE}) {
        if (gpio::isExported(line))
            found.push_back(line);
    }
    auto wasFound = [&found](int32_t line) {
        return std::find(found.begin(), found.end(), line) != found.end();
    };
    // Each step is tried on its own: a line that fails must not keep the others as they are.
    auto attempt = [](int32_t line, const char* what, auto&& step) {
        try {
            step();
        } catch (...) {
            std::cout << "ERROR: GPIO " << line << " left by an earlier run could not be " << what
                      << ": " << describeCurrentException() << std::endl;
        }
    };
    // Each line gets its direction and level in one write ("low", "high"): the direction "out"
    // alone drives a line low until its value follows, a pulse that resets the board on the
    // reset line, selects its bootloader on the boot-select line and sends a break on the UART.
    if (wasFound(POWER_LINE))
        attempt(POWER_LINE, "switched to power on", [] { gpio::setDirection(POWER_LINE, "low"); });
    // Idle high, as the UART leaves them; then boot-select before reset, as a reset released
    // while boot-select is low starts the bootloader.
    for (int32_t line : {UART_TX_LINE, UART_RX_LINE, BOOT_SELECT_LINE, RESET_LINE}) {
        if (wasFound(line))
            attempt(line, "released", [line] { gpio::setDirection(line, "high"); });
    }
    for (int32_t line : found)
        attempt(line, "unexported", [line] { gpio::unexportPin(line); });
    for (int32_t line : {UART_TX_LINE, UART_RX_LINE}) {
        if (wasFound(line))
            attempt(line, "given back to the UART", [line] { gpio::setAltFunction(line, ALT5); });
    }
}

// ---------------------------------------------------------------------------------------------
// Control link

void VeltranoController::connect() {
    std::lock_guard<std::mutex> guard(wakeLock);
    if (linkThread.joinable() || disconnected)
        throw std::logic_error("the control link was started before");
    linkThread = std::thread([this] { linkLoop(); });
}

void VeltranoController::disconnect() {
    // No board report is handled from here on: one that is running ends first.
    {
        std::lock_guard<std::mutex> guard(gate->lock);
        gate->open = false;
    }
    std::shared_ptr<RestartRun> pendingRestart;
    {
        std::lock_guard<std::mutex> guard(wakeLock);
        if (disconnected)
            return;
        disconnected = true;
        linkUp = false;
        stopRequested = true;
        running = false;
        pendingRestart = restart;
    }
    wake.notify_all();
    firmware.requestStop();
    // The restart command may be waiting for this very shutdown: stop waiting for it.
    if (pendingRestart) {
        {
            std::lock_guard<std::mutex> guard(pendingRestart->lock);
            pendingRestart->abandoned = true;
        }
        pendingRestart->done.notify_all();
    }
    if (linkThread.joinable())
        linkThread.join();
    std::cout << "joined api controller" << std::endl;
    commandInterface.close();
}

bool VeltranoController::stopping() {
    std::lock_guard<std::mutex> guard(wakeLock);
    return stopRequested;
}

bool VeltranoController::pause(std::chrono::milliseconds period) {
    std::unique_lock<std::mutex> lock(wakeLock);
    return !wake.wait_for(lock, period, [this] { return stopRequested; });
}

void VeltranoController::linkLoop() {
    if (!pause(FIRMWARE_CHECK_DELAY))
        return;
    restoreLinesLeftExported();
    if (options.checkFirmware) {
        try {
            firmware.check();
        } catch (...) {
            std::cout << "FIRMWARE CHECK FAILED: " << describeCurrentException() << std::endl;
        }
    }
    if (!openLink())
        return;
    {
        // A stop requested while the thread was starting keeps it out of the cycle.
        std::lock_guard<std::mutex> guard(wakeLock);
        if (stopRequested)
            return;
        running = true;
    }
    unsigned cycles = 0;
    while (running) {
        if (!pause(options.cyclePeriod))
            break;
        if (options.beforeCycle) {
            options.beforeCycle(++cycles);
            if (!running)
                break;
        }
        try {
            cycle();
        } catch (...) {
            std::cout << "CONTROL LINK CYCLE FAILED: " << describeCurrentException() << std::endl;
        }
    }
}

// Without a port the service keeps serving its API; the link tries again until the port
// opens or the controller stops. A failure is printed when it differs from the one before.
bool VeltranoController::openLink() {
    std::string lastFailure;
    while (!stopping()) {
        std::string failure;
        try {
            commandInterface.open();
            return true;
        } catch (...) {
            failure = describeCurrentException();
        }
        if (failure != lastFailure) {
            std::cout << "ERROR: " << failure << " Retrying every "
                      << options.openRetryPeriod.count() << " ms." << std::endl;
            lastFailure = failure;
        }
        if (!pause(options.openRetryPeriod))
            return false;
    }
    return false;
}

void VeltranoController::cycle() {
    sendTimerStates();
    sendDoserState();

    uint32_t budget = powerCycleBudget;
    while (!powerCycleBudget.compare_exchange_weak(budget, budget >= 2 ? budget - 1 : 0)) {
    }

    commandInterface.send(CMD_POLL_A, nullptr, 0);
    commandInterface.send(CMD_POLL_B, nullptr, 0);
    updateIndicators();
    checkResponse();
}

// The board's warning and error lights follow the highest level among the messages.
void VeltranoController::updateIndicators() {
    const auto level = static_cast<int32_t>(messages.maxVerbosity());
    if (level == indicatorLevel)
        return;
    indicatorLevel = level;
    switch (level) {
        case VERBOSITY_INFO:
        case VERBOSITY_DEBUG:
            if (indicatorSet) {
                clearIndicator(INDICATOR_WARNING);
                indicatorSet = false;
            }
            break;
        case VERBOSITY_WARNING:
            setIndicator(INDICATOR_WARNING);
            indicatorSet = true;
            break;
        case VERBOSITY_ERROR:
            setIndicator(INDICATOR_ERROR);
            indicatorSet = true;
            break;
        default:
            break;
    }
}

void VeltranoController::checkResponse() {
    const uint32_t silentCycles = noResponseCount.fetch_add(1);
    if (silentCycles > NO_RESPONSE_LIMIT) {
        messages.log("No response from AVR controller! Restarting middleware!", "",
                     VERBOSITY_WARNING);
        requestRestart();
    }
}

// The init system answers the restart by stopping this service, and the command returns only
// once the service has ended; that shutdown joins this thread. So the command runs on a thread
// of its own that touches nothing of the controller, and this thread waits for it only until
// the controller stops.
void VeltranoController::requestRestart() {
    auto run = std::make_shared<RestartRun>();
    {
        std::lock_guard<std::mutex> guard(wakeLock);
        if (stopRequested)
            return;
        restart = run;
    }
    // Taken here, so that the command goes to the runner installed now.
    std::shared_ptr<platform::CommandRunner> runner = platform::commandRunner();
    std::thread([run, runner] {
        runner->run(RESTART_COMMAND);
        {
            std::lock_guard<std::mutex> guard(run->lock);
            run->finished = true;
        }
        run->done.notify_all();
    }).detach();
    {
        std::unique_lock<std::mutex> lock(run->lock);
        run->done.wait(lock, [&run] { return run->finished || run->abandoned; });
    }
    std::lock_guard<std::mutex> guard(wakeLock);
    restart.reset();
}

}  // namespace vt
