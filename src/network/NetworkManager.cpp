/*
 * Runs the enclosure's Wi-Fi side. The constructor applies the stored configuration and the Tor
 * switch, then starts a worker thread that reads wlan0 once per check period, and starts the
 * discovery responder. connect() records the requested configuration as pending and applies it at
 * once. Each later check compares what the interface shows with it: a match commits it to the
 * settings, and more than MAX_FAILED_CHECKS misses restore the configuration in force. switchLock
 * keeps a connect and a check apart, stateLock guards the copied records, and wakeLock with wake
 * let shutdown cut the worker's sleep short.
 */
#include "network/NetworkManager.h"

#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "controller/VeltranoController.h"
#include "link/BoardProtocol.h"
#include "network/WifiOutput.h"
#include "platform/CommandRunner.h"
#include "platform/Platform.h"
#include "platform/SaveFailed.h"
#include "records/MessageService.h"
#include "settings/Settings.h"

namespace vt {
namespace {

constexpr char WIRELESS_SCRIPT[] = "res/scripts/wireless.sh";

// A text value of a settings section; a missing key reads as null and throws the JSON
// library's type error, as does a value of another kind.
std::string textOf(nlohmann::json section, const char* key) {
    // The section is taken by value, so the null that operator[] inserts for a missing key lands
    // only in the copy.
    return section[key].get<std::string>();
}

// A NUL would cut the value short once it is passed to the script as a C string.
bool holdsNul(const std::string& text) {
    return text.find('\0') != std::string::npos;
}

}  // namespace

NetworkManager::NetworkManager(Settings& settings, VeltranoController& controller,
                               MessageService& messages)
    : NetworkManager(settings, controller, messages, Options{}) {}

NetworkManager::NetworkManager(Settings& settings, VeltranoController& controller,
                               MessageService& messages, Options options)
    : settings(settings), controller(controller), messages(messages), options(options) {
    const nlohmann::json network = settings.section("network");
    // A stored "default" becomes "ap" with the "default_ap" credentials, so the configuration in
    // force names the concrete access point from the start.
    if (textOf(network, "mode") == "default") {
        const nlohmann::json accessPoint = settings.section("default_ap");
        current = {"ap", textOf(accessPoint, "ssid"), textOf(accessPoint, "password")};
    } else {
        current = {textOf(network, "mode"), textOf(network, "ssid"), textOf(network, "password")};
    }
    // connectPending starts false, so until a connect() the worker only records what the interface
    // shows.
    applyWireless(current);
    exec(isTorEnabled() ? "sh res/scripts/tor.sh enable" : "sh res/scripts/tor.sh disable");

    // Set before the thread exists, so the worker's first test of running sees true.
    running = true;
    worker = std::thread([this] { workerLoop(); });
    // The worker is already running here. A throwing constructor runs no destructor, and
    // destroying a joinable std::thread calls std::terminate, so the worker must be joined before
    // rethrowing.
    try {
        restartUdpServer();
    } catch (...) {
        stopWorker();
        throw;
    }
}

NetworkManager::~NetworkManager() {
    // The worker is stopped before the responder.
    stopWorker();
    discovery.stop();
}

void NetworkManager::stopWorker() {
    if (!worker.joinable())
        return;
    {
        // Clearing running under wakeLock keeps the worker from testing it and then starting to
        // wait after the notify, which would cost it a whole period.
        std::lock_guard<std::mutex> guard(wakeLock);
        running = false;
    }
    wake.notify_all();
    worker.join();
    std::cout << "joined network worker" << std::endl;
}

bool NetworkManager::pause(std::chrono::milliseconds period) {
    std::unique_lock<std::mutex> guard(wakeLock);
    // wait_for returns the predicate's value. A stop after 200 of 1000 ms wakes it with true, so
    // pause returns false; a plain timeout returns true.
    return !wake.wait_for(guard, period, [this] { return !running; });
}

void NetworkManager::workerLoop() {
    while (running) {
        try {
            checkConnection();
        } catch (const std::exception& error) {
            // A failed look at the interface is tried again with the next check.
            std::cout << "ERROR: network check failed: " << error.what() << std::endl;
        }
        // The sleep comes after the check, so the first check runs right after start.
        if (!pause(options.checkPeriod))
            break;
    }
}

// --- Wi-Fi ---

std::vector<WifiNetwork> NetworkManager::scanWifi() {
    const std::string output = exec("iw wlan0 scan");
    const std::vector<std::string> names = wifi::scanNames(output);
    for (const auto& name : names)
        std::cout << "WIFI:" << name << std::endl;
    // Names and signals are paired by their position in the output.
    return wifi::scanResult(names, wifi::scanSignals(output));
}

void NetworkManager::connect(const WifiConfig& config) {
    // Checked before any lock or state change, so a rejected config leaves pending and the
    // indicator as they were.
    if (holdsNul(config.mode) || holdsNul(config.ssid) || holdsNul(config.password))
        throw std::invalid_argument("a Wi-Fi value holds a NUL byte");
    // Held across the script as well, so no check reads the interface between storing pending and
    // applying it.
    std::lock_guard<std::mutex> switching(switchLock);
    {
        std::lock_guard<std::mutex> guard(stateLock);
        pending = config;
        // With the default period this allows about 61 seconds before the rollback.
        connectChecks = 0;
    }
    connectPending = true;
    controller.setIndicator(INDICATOR_WIFI_CONNECTING);
    applyWireless(config);
}

WifiConfig NetworkManager::getWifiConfig() const {
    std::lock_guard<std::mutex> guard(stateLock);
    return current;
}

NetworkInfo NetworkManager::getNetworkInfo() const {
    std::lock_guard<std::mutex> guard(stateLock);
    return info;
}

void NetworkManager::applyWireless(const WifiConfig& config) {
    WifiConfig applied = config;
    // connect() may pass "default", so the same mapping as at start is needed here.
    if (config.mode == "default") {
        const nlohmann::json accessPoint = settings.section("default_ap");
        applied = {"ap", textOf(accessPoint, "ssid"), textOf(accessPoint, "password")};
    }
    // Names and passwords come from outside: each goes to the script as one argument, with no
    // shell in between to interpret it.
    platform::spawnCommand({"sh", WIRELESS_SCRIPT, applied.mode, applied.ssid, applied.password});
}

NetworkInfo NetworkManager::readInterface() {
    NetworkInfo seen;
    if (auto address = wifi::interfaceAddress(exec("ifconfig wlan0"))) {
        seen.ip = address->ip;
        seen.subnet = address->subnet;
    }
    if (auto name = wifi::associatedSsid(exec("iw wlan0 info")))
        seen.ssid = *name;
    return seen;
}

bool NetworkManager::isEstablished(const NetworkInfo& seen, const WifiConfig& wanted) const {
    // Without an address and a netmask, a matching name alone does not count.
    if (seen.ip.empty() || seen.subnet.empty())
        return false;
    if (seen.ssid == wanted.ssid)
        return true;
    // A "default" request is applied with the "default_ap" name, so seeing that name also counts.
    return wanted.mode == "default" && seen.ssid == textOf(settings.section("default_ap"), "ssid");
}

void NetworkManager::checkConnection() {
    std::lock_guard<std::mutex> switching(switchLock);
    // Read on every check, so info stays fresh even while nothing is pending.
    const NetworkInfo seen = readInterface();
    WifiConfig wanted;
    {
        std::lock_guard<std::mutex> guard(stateLock);
        info = seen;
        wanted = pending;
    }
    if (!connectPending)
        return;
    std::cout << "CONNECTION PENDING" << std::endl;

    if (isEstablished(seen, wanted)) {
        std::cout << "\n\n\n\nWIFI CONNECTION SUCCESSFUL!" << std::endl;
        commitConnection();
        connectPending = false;
        return;
    }
    uint32_t failed = 0;
    {
        std::lock_guard<std::mutex> guard(stateLock);
        failed = ++connectChecks;
    }
    // Failed checks 1 to 60 return here; the 61st gives up.
    if (failed <= MAX_FAILED_CHECKS)
        return;
    std::cout << "\n\n\n\nWIFI CONNECTION FAILED!" << std::endl;
    onConnectFailed();
    connectPending = false;
}

void NetworkManager::commitConnection() {
    controller.clearIndicator(INDICATOR_WIFI_CONNECTING);
    WifiConfig committed;
    {
        std::lock_guard<std::mutex> guard(stateLock);
        // current changes only here, once the interface has shown the new configuration.
        current = pending;
        committed = current;
    }
    settings.update([&committed](nlohmann::json& document) {
        nlohmann::json& network = document["network"];
        network["mode"] = committed.mode;
        network["ssid"] = committed.ssid;
        network["password"] = committed.password;
    });
    // The worker answers no one: a failed save is printed and the switch stays in effect.
    settings.trySave();
    messages.log("Connection to new wifi network established.", "", VERBOSITY_INFO);
}

void NetworkManager::onConnectFailed() {
    // getWifiConfig takes stateLock itself, so it must not be called with stateLock held.
    const WifiConfig previous = getWifiConfig();
    try {
        applyWireless(previous);
    } catch (const std::exception& error) {
        // The indicator, the log entry and the message must follow all the same.
        std::cout << "ERROR: restoring the previous network failed: " << error.what() << std::endl;
    }
    controller.clearIndicator(INDICATOR_WIFI_CONNECTING);
    messages.log("Error connecting to wifi network!", "", VERBOSITY_WARNING);
    messages.addMessage("err_wifi_connect", VERBOSITY_WARNING);
}

// --- Tor ---

bool NetworkManager::isTorEnabled() const {
    // Throws the JSON library's error when the key is missing or not a boolean.
    return settings.section("tor")["enabled"].get<bool>();
}

void NetworkManager::setTor(bool enabled) {
    const auto runScript = [](bool on) {
        exec(on ? "sh res/scripts/tor.sh enable" : "sh res/scripts/tor.sh disable");
    };
    // The hidden service never runs while the settings say it is off: "off" stops it before it
    // is saved, "on" starts it only once kept. When the save fails, the script runs again for
    // the switch as it then stands, so that the two agree.
    if (!enabled)
        runScript(false);
    try {
        settings.saveChange(
            [enabled](nlohmann::json& document) { document["tor"]["enabled"] = enabled; });
    } catch (const SaveFailed&) {
        if (!enabled)
            runScript(isTorEnabled());
        throw;
    }
    if (enabled)
        runScript(true);
    messages.log(enabled ? "TOR was enabled." : "TOR was disabled.", "", VERBOSITY_INFO);
}

TorInfo NetworkManager::getTorInfo() const {
    TorInfo tor;
    // A missing file leaves the host name empty; >> reads only the first word.
    std::ifstream file(platform::path(TOR_HOSTNAME_FILE));
    if (file)
        file >> tor.hostname;
    tor.enabled = isTorEnabled();
    return tor;
}

void NetworkManager::clearTor() {
    exec("sh res/scripts/tor.sh clear");
}

// --- Discovery ---

void NetworkManager::restartUdpServer() {
    discovery.restart(platform::ports().udp);
}

}  // namespace vt
