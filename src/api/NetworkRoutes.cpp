// Network, Wi-Fi and Tor: what the interface shows, the Wi-Fi mode and scan, the hidden service.

#include <iostream>

#include "api/Api.h"
#include "api/JsonAnswer.h"
#include "controller/JsonNumbers.h"
#include "network/NetworkManager.h"

namespace vt {

void Api::getNetworkStatus(const httplib::Request&, httplib::Response& response) {
    const NetworkInfo info = network.getNetworkInfo();
    answerJson(response, {{"ip", info.ip}, {"subnet", info.subnet}, {"ssid", info.ssid}});
}

void Api::getNetworkScan(const httplib::Request&, httplib::Response& response) {
    // Appending to null makes an array, so an empty scan is answered as null.
    nlohmann::json networks;
    for (const WifiNetwork& found : network.scanWifi())
        networks.push_back({{"ssid", found.ssid}, {"quality", widenedFloat(found.signal)}});
    answerJson(response, networks);
}

void Api::getNetworkMode(const httplib::Request&, httplib::Response& response) {
    const WifiConfig config = network.getWifiConfig();
    // The stored password never leaves the box.
    answerJson(response, {{"mode", config.mode}, {"ssid", config.ssid}, {"password", ""}});
}

void Api::postNetworkMode(const httplib::Request& request, httplib::Response& response) {
    nlohmann::json body = parseBody(request);
    std::cout << "POSTED settings" << printableBody(body) << std::endl;
    // Unlike the flat answer of the GET, the three values sit in an object under "mode"; all
    // are read before the one call, so a bad body changes nothing.
    nlohmann::json& mode = body["mode"];
    WifiConfig config;
    config.mode = mode["mode"].get<std::string>();
    config.ssid = mode["ssid"].get<std::string>();
    config.password = mode["password"].get<std::string>();
    network.connect(config);
    answerEmptyObject(response);
}

void Api::getTor(const httplib::Request&, httplib::Response& response) {
    const TorInfo tor = network.getTorInfo();
    answerJson(response, {{"hostname", tor.hostname}, {"enabled", tor.enabled}});
}

void Api::getTorSettings(const httplib::Request&, httplib::Response& response) {
    answerJson(response, {{"enabled", network.isTorEnabled()}});
}

void Api::postTorSettings(const httplib::Request& request, httplib::Response& response) {
    nlohmann::json body = parseBody(request);
    std::cout << "POSTED settings" << printableBody(body) << std::endl;
    const bool enabled = body["enabled"].get<bool>();
    const std::lock_guard<std::mutex> oneAccessChange(accessChangeLock);
    // The hidden service reaches the box from anywhere on the internet.
    if (enabled && !loginRequired()) {
        answerError(response, 400,
                    "Switch the login on first: with Tor on and login off, anyone on the "
                    "internet could change the box.");
        return;
    }
    network.setTor(enabled);
    answerEmptyObject(response);
}

void Api::postTorClear(const httplib::Request&, httplib::Response& response) {
    network.clearTor();
    answerEmptyObject(response);
}

}  // namespace vt
