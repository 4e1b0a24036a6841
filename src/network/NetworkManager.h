#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "network/DiscoveryResponder.h"
#include "network/NetworkRecords.h"
#include "network/NetworkSource.h"

namespace vt {

class MessageService;
class Settings;
class VeltranoController;

// Owns the Wi-Fi interface wlan0: brings up the stored configuration at start, applies a new
// one at once and verifies it every second, commits it to the settings when the interface shows
// it within 60 checks and otherwise puts the previous one back. It also scans for networks,
// keeps what the interface shows for the API and the Telegram bot, switches the Tor hidden
// service and runs the UDP discovery responder.
//
// Every operation may be called from any thread.
class NetworkManager : public NetworkSource {
public:
    // Failed checks after which a new configuration is given up.
    static constexpr uint32_t MAX_FAILED_CHECKS = 60;

    // Tests only: a shorter check period. The device uses the default.
    struct Options {
        std::chrono::milliseconds checkPeriod{1000};
    };

    // Reads the sections "network" and "default_ap", applies the stored configuration, applies
    // the stored Tor switch, starts the network worker and the UDP responder. Throws the JSON
    // library's error when a section lacks a key or holds one of the wrong kind.
    NetworkManager(Settings& settings, VeltranoController& controller, MessageService& messages);
    NetworkManager(Settings& settings, VeltranoController& controller, MessageService& messages,
                   Options options);
    // Stops and joins the network worker ("joined network worker"), then the UDP responder
    // ("joined udp worker").
    ~NetworkManager() override;

    NetworkManager(const NetworkManager&) = delete;
    NetworkManager& operator=(const NetworkManager&) = delete;

    // The visible networks, strongest first. Throws when the scan cannot be run or a signal is
    // not a number.
    std::vector<WifiNetwork> scanWifi();
    // Applies `config` at once and starts its verification; returns when the configuration has
    // been applied. Throws std::invalid_argument, changing nothing, when a value holds a NUL
    // byte (it could not reach the script unchanged).
    void connect(const WifiConfig& config);
    // The configuration in force (the one being verified is not it yet).
    WifiConfig getWifiConfig() const;
    NetworkInfo getNetworkInfo() const override;

    bool isTorEnabled() const;
    // Saves the switch and runs the Tor script ("on": save, then start; "off": stop, then
    // save) and logs the change. When the save fails, SaveFailed is thrown with the switch and
    // the hidden service as they were.
    void setTor(bool enabled);
    TorInfo getTorInfo() const override;
    // Clears the hidden service's stored state through the Tor script.
    void clearTor();

    // Stops a running UDP responder and starts a new one.
    void restartUdpServer();

    static constexpr const char* TOR_HOSTNAME_FILE = "/data/tor/hidden_service/hostname";

private:
    void applyWireless(const WifiConfig& config);
    void checkConnection();
    // Reads what the interface shows now into `info`.
    NetworkInfo readInterface();
    bool isEstablished(const NetworkInfo& seen, const WifiConfig& wanted) const;
    void commitConnection();
    void onConnectFailed();
    void workerLoop();
    // Sleeps `period`; false when the worker is to stop.
    bool pause(std::chrono::milliseconds period);
    void stopWorker();

    Settings& settings;
    VeltranoController& controller;
    MessageService& messages;
    const Options options;

    std::atomic<bool> running{false};
    std::thread worker;
    DiscoveryResponder discovery;

    // Held for a whole connect and a whole check, so that a configuration is never verified
    // against what the interface showed before it was applied, and a rollback and a connect
    // never run the script at once.
    std::mutex switchLock;
    // Guards the records below, so that copies handed out are never torn.
    mutable std::mutex stateLock;
    WifiConfig current;
    WifiConfig pending;
    std::atomic<bool> connectPending{false};
    uint32_t connectChecks = 0;
    NetworkInfo info;

    std::mutex wakeLock;
    std::condition_variable wake;
};

}  // namespace vt
