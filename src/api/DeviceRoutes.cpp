// The radio devices (pairing and discovery), the nutrient doser and its pump calibration, the
// probe calibrations, the output tests and the programming of radio sockets. Every handler reads
// all of its values before its one call into the controller, so a request that fails on its
// input changes nothing and sends nothing.

#include "api/Api.h"
#include "api/JsonAnswer.h"
#include "controller/DoserSettings.h"
#include "controller/JsonNumbers.h"
#include "controller/VeltranoController.h"

namespace vt {
namespace {

// The request reads of these routes: u8 and u16 are the u32 read cut to their low bits, so a
// PWM of 300 sends 44.
uint8_t readU8(const nlohmann::json& value) {
    return static_cast<uint8_t>(jsonToU32Saturated(value));
}

uint16_t readU16(const nlohmann::json& value) {
    // Only the low 16 bits survive the cast; 70000 becomes 70000 - 65536 = 4464.
    return static_cast<uint16_t>(jsonToU32Saturated(value));
}

}  // namespace

void Api::getDevices(const httplib::Request&, httplib::Response& response) {
    // One call gives a single snapshot, so all six answered fields come from the same pairing.
    const Pairing pairing = controller.getPairing();
    answerJson(response, {{"fan", pairing.fan},
                          {"light", pairing.light},
                          {"hydrosensor", pairing.hydrosensor},
                          {"pump1", pairing.pump1},
                          {"pump2", pairing.pump2},
                          {"pump3", pairing.pump3}});
}

void Api::postDevices(const httplib::Request& request, httplib::Response& response) {
    nlohmann::json body = parseBody(request);
    // operator[] on this non-const body inserts a missing key as null before it is read, so
    // whether a missing device fails depends on how jsonToU32Saturated treats null.
    const uint32_t fan = jsonToU32Saturated(body["fan"]);
    const uint32_t light = jsonToU32Saturated(body["light"]);
    const uint32_t hydrosensor = jsonToU32Saturated(body["hydrosensor"]);
    const uint32_t pump1 = jsonToU32Saturated(body["pump1"]);
    const uint32_t pump2 = jsonToU32Saturated(body["pump2"]);
    const uint32_t pump3 = jsonToU32Saturated(body["pump3"]);
    controller.setPairing(fan, light, hydrosensor, pump1, pump2, pump3);
    answerEmptyObject(response);
}

void Api::getDiscovery(const httplib::Request&, httplib::Response& response) {
    nlohmann::json list = nlohmann::json::array();
    // Each discovered device becomes an object with its type and address; with none found the
    // answer is an empty array, not null.
    for (const BindingInfo& device : controller.discoveredDevices())
        list.push_back({{"type", device.type}, {"address", device.address}});
    answerJson(response, list);
}

void Api::postDiscovery(const httplib::Request& request, httplib::Response& response) {
    nlohmann::json body = parseBody(request);
    // Discovery takes jsonToBool, while the programming routes below take a number compared with
    // zero.
    if (jsonToBool(body["enable"]))
        controller.enableDiscovery();
    else
        controller.disableDiscovery();
    answerEmptyObject(response);
}

void Api::getDoser(const httplib::Request&, httplib::Response& response) {
    // The settings are answered through their own JSON conversion, with no view built here.
    answerJson(response, controller.doserSettings());
}

void Api::postDoser(const httplib::Request& request, httplib::Response& response) {
    // The conversion throws on a malformed body before setDoserSettings is reached; the result is
    // moved, since it is not used afterwards.
    DoserSettings doser = parseBody(request).get<DoserSettings>();
    controller.setDoserSettings(std::move(doser));
    answerEmptyObject(response);
}

void Api::getDoserCalibration(const httplib::Request&, httplib::Response& response) {
    answerJson(response, controller.doserCalibration());
}

void Api::postDoserCalibration(const httplib::Request& request, httplib::Response& response) {
    const DoserCalibration calibration = parseBody(request).get<DoserCalibration>();
    controller.setDoserCalibration(calibration);
    answerEmptyObject(response);
}

// The three calibration routes read no body and write nothing to the response, so the client gets
// the server's default answer for an untouched response.
void Api::postCalibrationPh4(const httplib::Request&, httplib::Response&) {
    controller.calibratePh4();
}

void Api::postCalibrationPh7(const httplib::Request&, httplib::Response&) {
    controller.calibratePh7();
}

void Api::postCalibrationEc14(const httplib::Request&, httplib::Response&) {
    controller.calibrateEc14();
}

void Api::postTestLights(const httplib::Request& request, httplib::Response& response) {
    nlohmann::json body = parseBody(request);
    controller.testLights(readU8(body["pwm"]));
    answerEmptyObject(response);
}

void Api::postTestFan(const httplib::Request& request, httplib::Response& response) {
    nlohmann::json body = parseBody(request);
    controller.testFan(readU8(body["pwm"]));
    answerEmptyObject(response);
}

void Api::postTestPump(const httplib::Request& request, httplib::Response& response) {
    nlohmann::json body = parseBody(request);
    const uint16_t module = readU16(body["module"]);
    const uint16_t pump = readU16(body["pump"]);
    // Module and pump are cut to 16 bits as readU16 does, and the duration is passed unchanged as
    // a float.
    const float duration = jsonToF32(body["duration"]);
    controller.runDoserPump(module, pump, duration);
    answerEmptyObject(response);
}

void Api::postProgrammingMode(const httplib::Request& request, httplib::Response& response) {
    nlohmann::json body = parseBody(request);
    // Any nonzero number switches on, so 2 or -1 count as true.
    const bool enabled = jsonToI32(body["enabled"]) != 0;
    const bool zktMode = jsonToI32(body["zkt_mode"]) != 0;
    controller.setProgrammingMode(enabled, zktMode);
    answerEmptyObject(response);
}

void Api::postProgrammingChannel(const httplib::Request& request, httplib::Response& response) {
    nlohmann::json body = parseBody(request);
    // The 32-bit signed read is cut to 8 bits by the cast: 260 becomes 4 and -1 becomes 255.
    const int32_t channel = jsonToI32(body["channel"]);
    const bool value = jsonToI32(body["value"]) != 0;
    controller.setProgrammingChannel(static_cast<uint8_t>(channel), value);
    answerEmptyObject(response);
}

}  // namespace vt
