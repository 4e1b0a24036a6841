#include "core/VeltranoController.h"

#include <algorithm>
#include <exception>
#include <iostream>
#include <stdexcept>

#include "core/JsonNumbers.h"
#include "core/MessageService.h"
#include "core/Settings.h"
#include "core/gpio.h"
#include "platform/CommandRunner.h"

namespace vt {
namespace {

using namespace std::chrono_literals;

constexpr auto FIRMWARE_CHECK_DELAY = 100ms;
constexpr auto TIME_REQUEST_PERIOD = 1000ms;
constexpr uint32_t NO_RESPONSE_LIMIT = 20;
constexpr const char* RESTART_COMMAND = "systemctl restart middleware";
constexpr uint32_t POWER_CYCLE_BUDGET_LIMIT = 50;
constexpr uint32_t POWER_CYCLE_CHARGE = 20;
constexpr auto POWER_OFF_TIME = 1000ms;
constexpr auto POWER_ON_SETTLE_TIME = 100ms;
constexpr size_t KEPT_TIMERS = 7;

// GPIO lines (BCM numbers): the board's power switch, the UART's TX and RX, and the two lines
// of the bootloader reset.
constexpr int32_t POWER_LINE = 19;
constexpr int32_t UART_TX_LINE = 14;
constexpr int32_t UART_RX_LINE = 15;
constexpr int32_t RESET_LINE = 7;
constexpr int32_t BOOT_SELECT_LINE = 21;
constexpr int32_t ALT5 = 5;  // the mini-UART behind /dev/ttyS0

ControlSettings readControlSettings(const Settings& settings) {
    return controlSettingsFromSection(settings.section("controller"));
}

Pairing readPairing(const Settings& settings) {
    nlohmann::json section = settings.section("pairing");
    Pairing pairing{};
    pairing.fan = jsonToU32(section["fan"]);
    pairing.light = jsonToU32(section["light"]);
    pairing.hydrosensor = jsonToU32(section["hydrosensor"]);
    pairing.pump1 = jsonToU32(section["pump1"]);
    pairing.pump2 = jsonToU32(section["pump2"]);
    pairing.pump3 = jsonToU32(section["pump3"]);
    return pairing;
}

std::vector<Timer> readTimers(const Settings& settings) {
    auto timers = settings.section("timers").get<std::vector<Timer>>();
    if (timers.size() > KEPT_TIMERS)
        timers.erase(timers.begin() + KEPT_TIMERS, timers.end());
    return timers;
}

DoserSettings readDoserSettings(const Settings& settings) {
    return settings.section("doser").get<DoserSettings>();
}

DoserCalibration readDoserCalibration(const Settings& settings) {
    return settings.section("doser_calibration").get<DoserCalibration>();
}

uint32_t pairingChecksum(const Pairing& pairing) {
    return pairing.fan ^ pairing.light ^ pairing.hydrosensor ^ pairing.pump1 ^ pairing.pump2 ^
           pairing.pump3;
}

// The text of whatever a board operation threw: the serial link throws message texts, the
// register mapping texts and integers, sysfs access GPIOException.
std::string describeCurrentException() {
    try {
        throw;
    } catch (const std::exception& error) {
        return error.what();
    } catch (const char* text) {
        return text;
    } catch (int code) {
        return "error " + std::to_string(code);
    } catch (...) {
        return "unknown error";
    }
}

}  // namespace

// Board reports are handled only while the gate is open.
template <typename T>
void VeltranoController::handle(COMMAND_IDS id, void (VeltranoController::*member)(T)) {
    commandInterface.on<T>(id, [this, member, gate = gate](const T& record) {
        std::lock_guard<std::mutex> guard(gate->lock);
        if (gate->open)
            (this->*member)(record);
    });
}

VeltranoController::VeltranoController(Settings& settings, MessageService& messages)
    : VeltranoController(settings, messages, Options{}) {}

// Each section is read as its member is built; a broken one ends the construction with the
// JSON library's error, and the serial link built by then stops its reader again.
VeltranoController::VeltranoController(Settings& settings, MessageService& messages,
                                       Options options)
    : controlSettings(readControlSettings(settings)),
      commandInterface(options.device, options.resendPeriod),
      settings(settings),
      messages(messages),
      firmware(options.firmware),
      pairing(readPairing(settings)),
      timerList(readTimers(settings)),
      doser(readDoserSettings(settings), readDoserCalibration(settings)),
      options(std::move(options)) {
    handle<ControlStatus>(CMD_CONTROL_STATUS, &VeltranoController::onControlStatus);
    handle<Time>(CMD_TIME, &VeltranoController::onTime);
    handle<Messages>(CMD_MESSAGES, &VeltranoController::onMessages);
    handle<BindingInfo>(CMD_BINDING_INFO, &VeltranoController::onBindingInfo);
    commandInterface.registerHandler(CMD_POWER_CYCLE,
                                     [this, gate = gate](const uint8_t* payload, uint16_t length) {
                                         std::lock_guard<std::mutex> guard(gate->lock);
                                         if (gate->open)
                                             onPowerCycleRequest(payload, length);
                                     });

    // They wait in the link's queue until the link thread opens the port.
    sendSettingsRecord(controlSettings);
    sendPairingRecord(pairing);
}

VeltranoController::~VeltranoController() {
    disconnect();
    // A caller still waiting in getTime leaves it now; none may be inside once members go.
    std::unique_lock<std::mutex> lock(wakeLock);
    wake.wait(lock, [this] { return timeWaiters == 0; });
}

// ---------------------------------------------------------------------------------------------
// Board reports

void VeltranoController::onControlStatus(ControlStatus report) {
    // Readers see the doser's decisions in the dosing fields, not the board's values.
    doser.applyFlags(report);

    ControlSettings record;
    Pairing paired;
    {
        std::lock_guard<std::mutex> guard(stateLock);
        status = report;
        record = controlSettings;
        paired = pairing;
    }
    // Every report re-synchronises the board: there is no other confirmation of the records.
    if (report.settings_timestamp != record.timestamp) {
        std::cout << "SETTINGS MISMATCH local: " << record.timestamp
                  << " remote:" << report.settings_timestamp << std::endl;
        sendSettingsRecord(record);
    }
    if (pairingChecksum(paired) != report.pairing_checksum)
        sendPairingRecord(paired);

    noResponseCount = 0;
    linkUp = true;
}

void VeltranoController::onTime(Time report) {
    {
        std::lock_guard<std::mutex> guard(stateLock);
        boardTime = report.time;
    }
    {
        std::lock_guard<std::mutex> guard(wakeLock);
        timeReceived = true;
    }
    wake.notify_all();
}

void VeltranoController::onMessages(Messages report) {
    struct Event {
        uint16_t bit;
        const char* text;
        Verbosity level;
    };
    static const Event SENSOR_EVENTS[] = {
        {MSG_RPI_RESET, "RPI reset was triggered", VERBOSITY_ERROR},
        {MSG_TEMP_SENSOR_ERROR, "Sensor error: temperature", VERBOSITY_ERROR},
        {MSG_RH_SENSOR_ERROR, "Sensor error: humidity", VERBOSITY_ERROR},
        {MSG_CO2_SENSOR_ERROR, "Sensor error: co2", VERBOSITY_ERROR},
    };
    for (const Event& event : SENSOR_EVENTS) {
        if (report.flags & event.bit)
            messages.log(event.text, "", event.level);
    }
    if (report.flags & MSG_CO2_LOW) {
        messages.log("Low CO2 level detected.", "", VERBOSITY_WARNING);
        messages.addMessage("warn_co2_low", VERBOSITY_WARNING);
    }
    if (report.flags & MSG_BOARD_BOOTED) {
        // The first boot report after the service started tells of the board's own restart.
        if (bootReports == 0)
            messages.log("AVR controller has rebooted.", "", VERBOSITY_WARNING);
        else
            messages.log("AVR controller has booted.", "", VERBOSITY_INFO);
        ++bootReports;
    }
    if (report.flags & MSG_CO2_VENT_STUCK)
        messages.log("Stuck CO2 vent was detected and toggled.", "", VERBOSITY_WARNING);

    commandInterface.send(CMD_MESSAGES_RECEIVED, nullptr, 0);
}

void VeltranoController::onBindingInfo(BindingInfo report) {
    {
        std::lock_guard<std::mutex> guard(stateLock);
        for (const BindingInfo& known : discovered) {
            if (known.address == report.address)
                return;
        }
        discovered.push_back(report);
    }
    std::cout << "GOT DEVICE:" << report.address << std::endl;
}

// ---------------------------------------------------------------------------------------------
// Clock

std::optional<uint64_t> VeltranoController::getTime() {
    return beginTimeWait().get();
}

VeltranoController::TimeWait VeltranoController::beginTimeWait() {
    std::lock_guard<std::mutex> guard(wakeLock);
    ++timeWaiters;
    return TimeWait(*this, timeWaitGeneration);
}

void VeltranoController::cancelTimeWaits() {
    // Requests go out under wakeLock, so none of the cancelled waits sends one after this.
    {
        std::lock_guard<std::mutex> guard(wakeLock);
        ++timeWaitGeneration;
    }
    wake.notify_all();
}

VeltranoController::TimeWait::TimeWait(VeltranoController& controller, uint64_t generation)
    : controller(&controller), generation(generation) {}

VeltranoController::TimeWait::TimeWait(TimeWait&& other) noexcept
    : controller(std::exchange(other.controller, nullptr)), generation(other.generation) {}

VeltranoController::TimeWait::~TimeWait() {
    if (controller == nullptr)
        return;
    std::lock_guard<std::mutex> guard(controller->wakeLock);
    // Notified under the lock: the destructor may free the condition once it sees zero.
    if (--controller->timeWaiters == 0)
        controller->wake.notify_all();
}

std::optional<uint64_t> VeltranoController::TimeWait::get() {
    VeltranoController& c = *controller;
    std::unique_lock<std::mutex> lock(c.wakeLock);
    const auto ended = [&] {
        return c.timeReceived.load() || c.stopRequested || generation != c.timeWaitGeneration;
    };
    while (!ended()) {
        c.commandInterface.send(CMD_GET_TIME, nullptr, 0);
        c.wake.wait_for(lock, TIME_REQUEST_PERIOD, ended);
    }
    if (!c.timeReceived)
        return std::nullopt;
    std::lock_guard<std::mutex> guard(c.stateLock);
    return c.boardTime;
}

// ---------------------------------------------------------------------------------------------
// Queries

ControlStatus VeltranoController::getStatus() const {
    std::lock_guard<std::mutex> guard(stateLock);
    return status;
}

bool VeltranoController::isLinkUp() const {
    return linkUp;
}

ControlSettings VeltranoController::getSettings() const {
    std::lock_guard<std::mutex> guard(stateLock);
    return controlSettings;
}

Pairing VeltranoController::getPairing() const {
    std::lock_guard<std::mutex> guard(stateLock);
    return pairing;
}

std::vector<BindingInfo> VeltranoController::discoveredDevices() const {
    std::lock_guard<std::mutex> guard(stateLock);
    return discovered;
}

std::vector<Timer> VeltranoController::timers() const {
    std::lock_guard<std::mutex> guard(stateLock);
    return timerList;
}

DoserSettings VeltranoController::doserSettings() const {
    return doser.getSettings();
}

DoserCalibration VeltranoController::doserCalibration() const {
    return doser.getCalibration();
}

float VeltranoController::firmwareProgress() const {
    return firmware.progress;
}

bool VeltranoController::firmwareUploading() const {
    return firmware.uploading;
}

// ---------------------------------------------------------------------------------------------
// Senders

void VeltranoController::setTime(uint64_t millisecondsSinceEpoch) {
    commandInterface.send(CMD_SET_TIME, &millisecondsSinceEpoch, sizeof millisecondsSinceEpoch);
}

void VeltranoController::setProgrammingMode(bool enabled, bool zktMode) {
    const uint8_t payload[2] = {static_cast<uint8_t>(enabled ? 1 : 0),
                                static_cast<uint8_t>(zktMode ? 1 : 0)};
    commandInterface.send(CMD_PROGRAMMING_MODE, payload, sizeof payload);
}

void VeltranoController::setProgrammingChannel(uint8_t channel, bool value) {
    const uint8_t payload[2] = {channel, static_cast<uint8_t>(value ? 1 : 0)};
    commandInterface.send(CMD_PROGRAMMING_CHANNEL, payload, sizeof payload);
}

void VeltranoController::setIndicator(uint16_t mask) {
    commandInterface.send(CMD_SET_INDICATOR, &mask, sizeof mask);
}

void VeltranoController::clearIndicator(uint16_t mask) {
    commandInterface.send(CMD_CLEAR_INDICATOR, &mask, sizeof mask);
}

void VeltranoController::enableDiscovery() {
    std::cout << "ENABLING DISCOVERY" << std::endl;
    commandInterface.send(CMD_ENABLE_DISCOVERY, nullptr, 0);
}

void VeltranoController::disableDiscovery() {
    std::cout << "DISABLING DISCOVERY" << std::endl;
    commandInterface.send(CMD_DISABLE_DISCOVERY, nullptr, 0);
    std::lock_guard<std::mutex> guard(stateLock);
    discovered.clear();
}

void VeltranoController::calibratePh4() {
    commandInterface.send(CMD_CALIBRATE_PH4, nullptr, 0);
}

void VeltranoController::calibratePh7() {
    commandInterface.send(CMD_CALIBRATE_PH7, nullptr, 0);
}

void VeltranoController::calibrateEc14() {
    commandInterface.send(CMD_CALIBRATE_EC14, nullptr, 0);
}

void VeltranoController::testLights(uint8_t pwm) {
    commandInterface.send(CMD_TEST_LIGHTS, &pwm, sizeof pwm);
}

void VeltranoController::testFan(uint8_t pwm) {
    commandInterface.send(CMD_TEST_FAN, &pwm, sizeof pwm);
}

void VeltranoController::runDoserPump(uint32_t module, uint32_t pump, float duration) {
    DosePacket packet{};
    if (module >= 1 && module <= 3 && pump >= 1 && pump <= 4) {
        // Slots hold tenths of a second.
        packet.slots[(module - 1) * 4 + (pump - 1)] = Doser::slotValue(duration * 10.0f);
    }
    commandInterface.send(CMD_DOSE, &packet, sizeof packet);
}

void VeltranoController::sendDoserState() {
    const std::optional<DosePacket> packet = doser.update(getStatus());
    if (packet)
        commandInterface.send(CMD_DOSE, &*packet, sizeof *packet);
}

void VeltranoController::sendTimerStates() {
    std::vector<Timer> list;
    uint32_t dayStart = 0;
    uint32_t dayEnd = 0;
    {
        std::lock_guard<std::mutex> guard(stateLock);
        list = timerList;
        dayStart = controlSettings.daynight_day;
        dayEnd = controlSettings.daynight_night;
    }
    const TimerStates states = timerStates(list, dayStart, dayEnd);
    commandInterface.send(CMD_TIMER_STATES, &states, sizeof states);
}

void VeltranoController::sendSettingsRecord(const ControlSettings& record) {
    commandInterface.send(CMD_SETTINGS, &record, sizeof record);
}

void VeltranoController::sendPairingRecord(const Pairing& record) {
    commandInterface.send(CMD_PAIRING, &record, sizeof record);
}

// ---------------------------------------------------------------------------------------------
// Setters

void VeltranoController::setPairing(uint32_t fan, uint32_t light, uint32_t hydrosensor,
                                    uint32_t pump1, uint32_t pump2, uint32_t pump3) {
    std::lock_guard<std::mutex> config(configLock);
    const Pairing record{fan, light, hydrosensor, pump1, pump2, pump3};
    {
        std::lock_guard<std::mutex> guard(stateLock);
        pairing = record;
    }
    settings.update([&](nlohmann::json& document) {
        nlohmann::json& section = document["pairing"];
        section["fan"] = record.fan;
        section["light"] = record.light;
        section["hydrosensor"] = record.hydrosensor;
        section["pump1"] = record.pump1;
        section["pump2"] = record.pump2;
        section["pump3"] = record.pump3;
    });
    sendPairingRecord(record);
    settings.save();
}

void VeltranoController::setSettings(ControlSettings newSettings) {
    std::lock_guard<std::mutex> config(configLock);
    // The radio code belongs to the device, never to the caller. It is read before anything
    // changes, so that a section without a usable code leaves the record, the board and the
    // document as they were.
    nlohmann::json section = settings.section("controller");
    newSettings.ook_code = jsonToU32(section["ook_code"]);
    {
        std::lock_guard<std::mutex> guard(stateLock);
        controlSettings = newSettings;
    }
    const std::string before = section.dump(2);

    sendSettingsRecord(newSettings);
    settings.update([&](nlohmann::json& document) {
        writeControlSettings(newSettings, document["controller"]);
    });
    settings.save();

    const std::string after = settings.section("controller").dump(2);
    messages.log("Controll settings have been changed", "OLD:\n\n" + before + "\n\nNEW:\n" + after,
                 VERBOSITY_INFO);
}

void VeltranoController::setTimers(std::vector<Timer> newTimers) {
    std::lock_guard<std::mutex> config(configLock);
    nlohmann::json section = nlohmann::json::array();
    for (const Timer& timer : newTimers)
        section.push_back(timer);
    {
        std::lock_guard<std::mutex> guard(stateLock);
        timerList = std::move(newTimers);
    }
    settings.setSection("timers", std::move(section));
    settings.save();
}

void VeltranoController::setDoserSettings(DoserSettings newSettings) {
    std::lock_guard<std::mutex> config(configLock);
    nlohmann::json section = newSettings;
    doser.setSettings(std::move(newSettings));
    settings.setSection("doser", std::move(section));
    settings.save();
}

void VeltranoController::setDoserCalibration(DoserCalibration newCalibration) {
    std::lock_guard<std::mutex> config(configLock);
    nlohmann::json section = newCalibration;
    doser.setCalibration(newCalibration);
    settings.setSection("doser_calibration", std::move(section));
    settings.save();
}

// ---------------------------------------------------------------------------------------------
// Board callables

void VeltranoController::installFactoryReset(std::function<void()> callable) {
    {
        std::lock_guard<std::mutex> guard(callbackLock);
        factoryReset = std::move(callable);
    }
    commandInterface.registerHandler(CMD_FACTORY_RESET,
                                     [this, gate = gate](const uint8_t*, uint16_t) {
                                         std::lock_guard<std::mutex> guard(gate->lock);
                                         if (gate->open)
                                             runFactoryReset();
                                     });
}

void VeltranoController::runFactoryReset() {
    std::lock_guard<std::mutex> guard(callbackLock);
    if (factoryReset)
        factoryReset();
}

void VeltranoController::removeFactoryReset() {
    std::lock_guard<std::mutex> guard(callbackLock);
    factoryReset = nullptr;
}

void VeltranoController::setPowerCycleCallback(PowerCycleCallback callback) {
    std::lock_guard<std::mutex> guard(callbackLock);
    powerCycleCallback = std::move(callback);
}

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
        std::cout << "POWERCYCLE FAILED: " << describeCurrentException() << std::endl;
        // The lines are back as far as they would go; without the link the board could not
        // report or ask again until the no-response rule restarts the service.
        try {
            commandInterface.open();
        } catch (...) {
            std::cout << "POWERCYCLE REOPEN FAILED: " << describeCurrentException() << std::endl;
        }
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
