/*
 * Runs the service's side of the serial link to the climate board. It keeps the settings, pairing,
 * timers and doser state, sends them as records, and takes the board's reports through handlers
 * that act only while the gate is open. Status reports are stored under stateLock and compared
 * with the local settings and pairing, which are resent when they differ. Setters hold configLock,
 * save the settings document first, and only then change the in-memory copy and notify the board.
 * getTime asks for the board's clock once a second until an answer, a stop or a cancellation ends
 * the wait.
 */
#include "controller/VeltranoController.h"

#include <algorithm>
#include <exception>
#include <iostream>
#include <limits>
#include <sstream>
#include <stdexcept>

#include "controller/JsonNumbers.h"
#include "records/MessageService.h"
#include "settings/Settings.h"

namespace vt {
namespace {

using namespace std::chrono_literals;

// How long each wait in TimeWait::get lasts before CMD_GET_TIME is sent again.
constexpr auto TIME_REQUEST_PERIOD = 1000ms;

ControlSettings readControlSettings(const Settings& settings) {
    return controlSettingsFromSection(settings.section("controller"));
}

// The section is a copy, so operator[] on a missing key only adds null to the copy, and jsonToU32
// then throws the type error; a negative value keeps its low bits.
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
    if (timers.size() > VeltranoController::MAX_TIMERS) {
        // Only a document written elsewhere holds more; the next save drops the rest.
        std::cout << "WARNING: the settings hold " << timers.size() << " timers; only the first "
                  << VeltranoController::MAX_TIMERS << " are kept" << std::endl;
        timers.erase(timers.begin() + VeltranoController::MAX_TIMERS, timers.end());
    }
    return timers;
}

DoserSettings readDoserSettings(const Settings& settings) {
    return settings.section("doser").get<DoserSettings>();
}

DoserCalibration readDoserCalibration(const Settings& settings) {
    return settings.section("doser_calibration").get<DoserCalibration>();
}

// The board reports the same kind of checksum: the XOR of all six addresses. For example, fan 1
// and light 2 with the rest 0 give 3.
uint32_t pairingChecksum(const Pairing& pairing) {
    return pairing.fan ^ pairing.light ^ pairing.hydrosensor ^ pairing.pump1 ^ pairing.pump2 ^
           pairing.pump3;
}

// The timers and the day phase's bounds, read together under the state lock: what the timer
// states sent to the board and those the API answers are worked out from.
struct TimerSnapshot {
    std::vector<Timer> list;
    uint32_t dayStart = 0;
    uint32_t dayEnd = 0;
};

// The copy is taken under the lock, so the clock reads and timer evaluation that follow need not
// hold it.
TimerSnapshot snapshotTimers(std::mutex& stateLock, const std::vector<Timer>& timerList,
                             const ControlSettings& controlSettings) {
    std::lock_guard<std::mutex> guard(stateLock);
    // daynight_day and daynight_night become the day phase's start and end.
    return {timerList, controlSettings.daynight_day, controlSettings.daynight_night};
}

}  // namespace

// Board reports are handled only while the gate is open.
template <typename T>
void VeltranoController::handle(COMMAND_IDS id, void (VeltranoController::*member)(T)) {
    // The lambda keeps its own copy of gate and checks gate->open under gate->lock for as long as
    // the member runs. Anything that takes gate->lock to close the gate therefore waits for a
    // running handler, and no later report reaches the controller.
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
    // The power-cycle report arrives as raw payload bytes rather than a typed record, behind the
    // same gate.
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
    // Waits until every TimeWait has been destroyed; TimeWait's destructor notifies under wakeLock
    // when the count drops to zero.
    wake.wait(lock, [this] { return timeWaiters == 0; });
}

// ---------------------------------------------------------------------------------------------
// Board reports

void VeltranoController::onControlStatus(ControlStatus report) {
    // Readers see the doser's decisions in the dosing fields, not the board's values.
    doser.applyFlags(report);
    // The sensor failures see the report after the doser has rewritten its dosing fields; they
    // read only temperature, humidity and co2.
    sensorFailures.reported(report);

    ControlSettings record;
    Pairing paired;
    {
        std::lock_guard<std::mutex> guard(stateLock);
        status = report;
        statusArrived = std::chrono::steady_clock::now();
        ++statusReportCount;
        // The record and pairing are copied under the lock, so the comparisons and resends below
        // run outside it.
        record = controlSettings;
        paired = pairing;
    }
    // Every report re-synchronises the board: there is no other confirmation of the records.
    if (report.settings_timestamp != record.timestamp) {
        std::cout << "SETTINGS MISMATCH local: " << record.timestamp
                  << " remote:" << report.settings_timestamp << std::endl;
        sendSettingsRecord(record);
    }
    // A board reporting checksum 0 while the local pairing XORs to 3 receives the pairing record
    // again on every report until the two match.
    if (pairingChecksum(paired) != report.pairing_checksum)
        sendPairingRecord(paired);

    // Any status report counts as a live link and resets the counter that sendDoserState compares
    // with STATUS_FRESH_CYCLES.
    noResponseCount = 0;
    linkUp = true;
}

void VeltranoController::onTime(Time report) {
    {
        std::lock_guard<std::mutex> guard(stateLock);
        // boardTime is written before timeReceived is set, so a waiter that sees timeReceived
        // finds the new time when it then takes stateLock.
        boardTime = report.time;
    }
    {
        std::lock_guard<std::mutex> guard(wakeLock);
        timeReceived = true;
    }
    // Wakes every waiting TimeWait::get at once; each one re-checks its own predicate.
    wake.notify_all();
}

void VeltranoController::onMessages(Messages report) {
    struct Event {
        uint16_t bit;
        const char* text;
        Verbosity level;
    };
    // Each listed flag is logged on its own; several can arrive in one report.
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
    // Wall-clock milliseconds since the epoch, the unit SensorErrors::Error carries.
    sensorFailures.reported(
        report.flags, static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                std::chrono::system_clock::now().time_since_epoch())
                                                .count()));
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

    // Every messages report is acknowledged, including one whose flags are all clear.
    commandInterface.send(CMD_MESSAGES_RECEIVED, nullptr, 0);
}

void VeltranoController::onBindingInfo(BindingInfo report) {
    {
        std::lock_guard<std::mutex> guard(stateLock);
        // Devices are kept once per address; a repeated report returns here, before any logging.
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
    // The TimeWait temporary lives until get returns, so the waiter count covers the whole wait.
    return beginTimeWait().get();
}

VeltranoController::TimeWait VeltranoController::beginTimeWait() {
    std::lock_guard<std::mutex> guard(wakeLock);
    ++timeWaiters;
    // The wait remembers the generation current at its start; a later cancelTimeWaits moves the
    // current one on and so ends it.
    return TimeWait(*this, timeWaitGeneration);
}

void VeltranoController::cancelTimeWaits() {
    // Requests go out under wakeLock, so none of the cancelled waits sends one after this.
    {
        std::lock_guard<std::mutex> guard(wakeLock);
        // Waits begun after this hold the new generation and are not cancelled by it.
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
        // While timeReceived is set, the loop is skipped and no request is sent.
        return c.timeReceived.load() || c.stopRequested || generation != c.timeWaitGeneration;
    };
    while (!ended()) {
        // A request goes out before every wait, so an unanswered request is repeated each
        // TIME_REQUEST_PERIOD. A notification ends the wait early only when the predicate holds.
        c.commandInterface.send(CMD_GET_TIME, nullptr, 0);
        c.wake.wait_for(lock, TIME_REQUEST_PERIOD, ended);
    }
    // A stop or a cancellation before any time has arrived gives nullopt.
    if (!c.timeReceived)
        return std::nullopt;
    // stateLock is taken while wakeLock is held. onTime takes them one after the other, never
    // nested, so the two cannot deadlock there.
    std::lock_guard<std::mutex> guard(c.stateLock);
    return c.boardTime;
}

// ---------------------------------------------------------------------------------------------
// Queries

ControlStatus VeltranoController::getStatus() const {
    std::lock_guard<std::mutex> guard(stateLock);
    return status;
}

ControlStatus VeltranoController::getStatus(uint64_t& reportNumber) const {
    std::lock_guard<std::mutex> guard(stateLock);
    // The number and the status are read under the same lock, so the caller gets the count of the
    // very report it holds.
    reportNumber = statusReportCount;
    return status;
}

uint64_t VeltranoController::statusReports() const {
    return statusReportCount;
}

std::optional<std::chrono::milliseconds> VeltranoController::statusReportAge() const {
    std::lock_guard<std::mutex> guard(stateLock);
    // Empty until the first status report. The age uses the steady clock, so changes to the wall
    // clock do not affect it.
    if (!statusArrived)
        return std::nullopt;
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 *statusArrived);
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

std::vector<VeltranoController::TimerNow> VeltranoController::timersNow() const {
    const auto [list, dayStart, dayEnd] = snapshotTimers(stateLock, timerList, controlSettings);
    // timersOn returns one entry per timer, so on[i] matches list[i].
    const std::vector<bool> on = timersOn(list, dayStart, dayEnd);
    std::vector<TimerNow> now;
    now.reserve(list.size());
    for (size_t i = 0; i < list.size(); ++i)
        now.push_back({list[i].name, list[i].enabled, on[i]});
    return now;
}

DoserSettings VeltranoController::doserSettings() const {
    return doser.getSettings();
}

DoserCalibration VeltranoController::doserCalibration() const {
    return doser.getCalibration();
}

std::vector<SensorErrors::Error> VeltranoController::sensorErrors() const {
    return sensorFailures.current();
}

bool VeltranoController::dismissSensorError(const std::string& reading) {
    return sensorFailures.dismiss(reading);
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
    // The time is sent as the eight bytes of the value in the host's byte order.
    commandInterface.send(CMD_SET_TIME, &millisecondsSinceEpoch, sizeof millisecondsSinceEpoch);
}

void VeltranoController::setProgrammingMode(bool enabled, bool zktMode) {
    // Byte 0 is the enable flag and byte 1 the zkt mode flag, each 0 or 1.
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
    // Disabling discovery also forgets every device found so far.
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
    // Slots hold tenths of a second.
    const std::optional<uint16_t> tenths = Doser::slotValue(duration * 10.0f);
    if (!tenths) {
        std::ostringstream text;
        text << "pump run time does not fit: " << duration << " s";
        throw std::invalid_argument(text.str());
    }
    DosePacket packet{};
    // Module 2, pump 3 fills slot (2-1)*4+(3-1) = 6. Numbers out of range leave every slot zero,
    // and the packet is still sent.
    if (module >= 1 && module <= 3 && pump >= 1 && pump <= 4)
        packet.slots[(module - 1) * 4 + (pump - 1)] = *tenths;
    commandInterface.send(CMD_DOSE, &packet, sizeof packet);
}

void VeltranoController::sendDoserState() {
    ControlStatus measured = getStatus();
    // Before the board's first report the stored status is all zeros, which is below every
    // target, and a board that stopped reporting leaves its last readings behind: neither is a
    // measurement to dose on.
    if (!linkUp || noResponseCount >= STATUS_FRESH_CYCLES) {
        measured.ec = std::numeric_limits<float>::quiet_NaN();
        measured.ph = std::numeric_limits<float>::quiet_NaN();
    }
    const std::optional<DosePacket> packet = doser.update(measured);
    // doser.update decides whether a dose is due; without a packet nothing is sent this cycle.
    if (packet)
        commandInterface.send(CMD_DOSE, &*packet, sizeof *packet);
}

void VeltranoController::sendTimerStates() {
    const auto [list, dayStart, dayEnd] = snapshotTimers(stateLock, timerList, controlSettings);
    const TimerStates states = timerStates(list, dayStart, dayEnd);
    commandInterface.send(CMD_TIMER_STATES, &states, sizeof states);
}

void VeltranoController::sendSettingsRecord(const ControlSettings& record) {
    // The record goes out as its raw bytes, so its in-memory layout is what the board reads.
    commandInterface.send(CMD_SETTINGS, &record, sizeof record);
}

void VeltranoController::sendPairingRecord(const Pairing& record) {
    commandInterface.send(CMD_PAIRING, &record, sizeof record);
}

// ---------------------------------------------------------------------------------------------
// Setters

void VeltranoController::setPairing(uint32_t fan, uint32_t light, uint32_t hydrosensor,
                                    uint32_t pump1, uint32_t pump2, uint32_t pump3) {
    // configLock serialises every setter, so two changes cannot interleave their save, record
    // update and send.
    std::lock_guard<std::mutex> config(configLock);
    const Pairing record{fan, light, hydrosensor, pump1, pump2, pump3};
    // Saved before anything else changes: a change that cannot be kept reaches neither the
    // record nor the board.
    settings.saveChange([&](nlohmann::json& document) {
        nlohmann::json& section = document["pairing"];
        section["fan"] = record.fan;
        section["light"] = record.light;
        section["hydrosensor"] = record.hydrosensor;
        section["pump1"] = record.pump1;
        section["pump2"] = record.pump2;
        section["pump3"] = record.pump3;
    });
    {
        std::lock_guard<std::mutex> guard(stateLock);
        pairing = record;
    }
    sendPairingRecord(record);
}

void VeltranoController::setSettings(ControlSettings newSettings) {
    std::lock_guard<std::mutex> config(configLock);
    // The radio code belongs to the device, never to the caller. It is read before anything
    // changes, so that a section without a usable code leaves the record, the board and the
    // document as they were.
    nlohmann::json section = settings.section("controller");
    // The section is a copy: a missing ook_code adds null only to it, and jsonToU32 throws the
    // type error before anything changes.
    newSettings.ook_code = jsonToU32(section["ook_code"]);
    // before and after are dumped with two-space indentation for the log entry.
    const std::string before = section.dump(2);

    // Saved before the record changes: settings that cannot be kept never reach the board.
    settings.saveChange([&](nlohmann::json& document) {
        writeControlSettings(newSettings, document["controller"]);
    });
    {
        std::lock_guard<std::mutex> guard(stateLock);
        controlSettings = newSettings;
    }
    sendSettingsRecord(newSettings);

    // after is read back from the document, so the log shows what was actually saved.
    const std::string after = settings.section("controller").dump(2);
    messages.log("Controll settings have been changed", "OLD:\n\n" + before + "\n\nNEW:\n" + after,
                 VERBOSITY_INFO);
}

void VeltranoController::setTimers(std::vector<Timer> newTimers) {
    // The start keeps no more than this; a longer list would be cut at the next start.
    if (newTimers.size() > MAX_TIMERS) {
        throw std::invalid_argument("at most " + std::to_string(MAX_TIMERS) + " timers, not " +
                                    std::to_string(newTimers.size()));
    }
    std::lock_guard<std::mutex> config(configLock);
    nlohmann::json section = nlohmann::json::array();
    for (const Timer& timer : newTimers)
        section.push_back(timer);
    settings.saveChange(
        [&section](nlohmann::json& document) { document["timers"] = std::move(section); });
    // stateLock is taken while configLock is still held, and the list changes only after the save.
    // No record is sent here; the timer states go out through sendTimerStates, which reads
    // timerList itself.
    std::lock_guard<std::mutex> guard(stateLock);
    timerList = std::move(newTimers);
}

void VeltranoController::setDoserSettings(DoserSettings newSettings) {
    std::lock_guard<std::mutex> config(configLock);
    // The settings are converted before the save and handed to the doser only after it.
    nlohmann::json section = newSettings;
    settings.saveChange(
        [&section](nlohmann::json& document) { document["doser"] = std::move(section); });
    doser.setSettings(std::move(newSettings));
}

void VeltranoController::setDoserCalibration(DoserCalibration newCalibration) {
    std::lock_guard<std::mutex> config(configLock);
    nlohmann::json section = newCalibration;
    settings.saveChange([&section](nlohmann::json& document) {
        document["doser_calibration"] = std::move(section);
    });
    doser.setCalibration(newCalibration);
}

// ---------------------------------------------------------------------------------------------
// Board callables

void VeltranoController::installFactoryReset(std::function<void()> callable) {
    {
        std::lock_guard<std::mutex> guard(callbackLock);
        // The callable is stored before the handler is registered, so a report that arrives at
        // once finds it.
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
    // The callable runs under callbackLock, so removeFactoryReset waits until a running reset has
    // returned.
    if (factoryReset)
        factoryReset();
}

void VeltranoController::removeFactoryReset() {
    std::lock_guard<std::mutex> guard(callbackLock);
    factoryReset = nullptr;
}

void VeltranoController::setPowerCycleCallback(PowerCycleCallback callback) {
    std::lock_guard<std::mutex> guard(callbackLock);
    // Replaced under callbackLock, like the factory reset callable.
    powerCycleCallback = std::move(callback);
}

}  // namespace vt
