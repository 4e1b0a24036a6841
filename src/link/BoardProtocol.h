/*
 * Declares the command ids, frame constants and packed records that the service exchanges with the
 * climate board. The controller registers handlers for the report ids (ControlStatus, Time,
 * Messages, BindingInfo) and sends records such as Pairing, TimerStates and DosePacket as the raw
 * bytes of their structs. The asserts at the end pin each size and offset, so a field that is
 * added or reordered stops the build instead of shifting the wire layout.
 */
#pragma once

// The records that travel between the service and the climate board. Both sides copy them
// byte for byte, so every layout below is fixed and checked at compile time; all numbers are
// little-endian on the wire, which is the native order of both processors.

#include <cstddef>
#include <cstdint>

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__,
              "board records are copied byte for byte and assume a little-endian host");

// Held in one byte, which matches the single id byte in the frame header.
enum COMMAND_IDS : uint8_t {
    CMD_ACK = 0,
    CMD_SET_TIME = 2,
    CMD_GET_TIME = 3,
    CMD_SETTINGS = 4,
    CMD_FIRMWARE_VERSION = 7,
    CMD_PROGRAMMING_MODE = 8,
    CMD_PROGRAMMING_CHANNEL = 9,
    CMD_POLL_A = 10,
    CMD_SET_INDICATOR = 11,
    CMD_POLL_B = 12,
    CMD_MESSAGES_RECEIVED = 13,
    CMD_CLEAR_INDICATOR = 14,
    CMD_CONTROL_STATUS = 16,
    CMD_TIME = 18,
    CMD_FACTORY_RESET = 19,
    CMD_MESSAGES = 20,
    CMD_POWER_CYCLE = 21,
    CMD_ENABLE_DISCOVERY = 23,
    CMD_DISABLE_DISCOVERY = 24,
    CMD_BINDING_INFO = 25,
    CMD_PAIRING = 26,
    CMD_CALIBRATE_PH4 = 27,
    CMD_CALIBRATE_PH7 = 28,
    CMD_CALIBRATE_EC14 = 29,
    CMD_TIMER_STATES = 31,
    CMD_TEST_LIGHTS = 32,
    CMD_TEST_FAN = 33,
    CMD_DOSE = 35,
};

// Frame layout: marker, id, seq, u16 length, payload, XOR checksum over everything before it.
constexpr char FRAME_MARKER[] = "XX_QZRXX";
constexpr size_t FRAME_MARKER_SIZE = 8;
// Eight marker bytes, one id byte, one seq byte and two length bytes make up the 12-byte header;
// the checksum byte comes after the payload.
constexpr size_t FRAME_HEADER_SIZE = 12;
constexpr size_t ACK_FRAME_SIZE = 12;
// This bound fits inside the u16 length field.
constexpr size_t MAX_PAYLOAD_SIZE = 1023;
constexpr uint8_t ACK_CHECK_CONSTANT = 0x17;

#pragma pack(push, 1)

// Twenty floats fill offsets 0 to 79. The controller resends its pairing when pairing_checksum
// differs from the XOR of its six Pairing fields, and resends its settings when settings_timestamp
// differs from its local timestamp.
struct ControlStatus {
    float temperature;
    float humidity;
    float co2;
    float ph;
    float ec;
    float nl_temp;
    float light;
    float light_percent;
    float heating;
    float dehumidify;
    float humidify;
    float cooler;
    float co2_vent;
    float fan_out;
    float fan_rpm;
    float is_day;
    float chiller;
    // Before the report is stored, the controller overwrites the three dosing fields with the
    // doser's own decisions.
    float dosing_ec;
    float dosing_phup;
    float dosing_phdown;
    uint32_t pairing_checksum;
    uint8_t reserved[4];
    uint64_t settings_timestamp;
};

struct Time {
    uint64_t time;
};

// Several bits can arrive in one report, and each set bit is handled on its own; every report is
// answered with CMD_MESSAGES_RECEIVED.
enum MessageBits : uint16_t {
    MSG_RPI_RESET = 0x0001,
    MSG_TEMP_SENSOR_ERROR = 0x0002,
    MSG_RH_SENSOR_ERROR = 0x0004,
    MSG_CO2_SENSOR_ERROR = 0x0008,
    MSG_CO2_LOW = 0x0010,
    MSG_BOARD_BOOTED = 0x0020,
    MSG_CO2_VENT_STUCK = 0x0040,
};

struct Messages {
    uint16_t flags;
};

struct BindingInfo {
    uint32_t type;
    uint32_t address;
};

struct Pairing {
    uint32_t fan;
    uint32_t light;
    uint32_t hydrosensor;
    uint32_t pump1;
    uint32_t pump2;
    uint32_t pump3;
};

struct TimerStates {
    uint8_t configured;
    uint8_t active;
};

constexpr size_t DOSE_SLOTS = 12;

// Module m, pump p uses slot (m-1)*4+(p-1), counted in tenths of a second: module 2, pump 3 for
// 1.5 s passes 15 to Doser::slotValue for slot 6.
struct DosePacket {
    uint16_t slots[DOSE_SLOTS];
};

#pragma pack(pop)

// The controller sets WARNING or ERROR to match the highest message level, and clears WARNING when
// that level falls to info or debug.
enum IndicatorBits : uint16_t {
    INDICATOR_REBOOT = 0x0004,
    INDICATOR_WARNING = 0x0008,
    INDICATOR_ERROR = 0x0010,
    INDICATOR_CLIENT_ACTIVE = 0x0020,
    INDICATOR_WIFI_CONNECTING = 0x0100,
    INDICATOR_UPDATE = 0x0200,
};

static_assert(sizeof(COMMAND_IDS) == 1);
static_assert(sizeof(ControlStatus) == 96);
static_assert(offsetof(ControlStatus, temperature) == 0);
static_assert(offsetof(ControlStatus, nl_temp) == 20);
static_assert(offsetof(ControlStatus, cooler) == 44);
static_assert(offsetof(ControlStatus, is_day) == 60);
static_assert(offsetof(ControlStatus, chiller) == 64);
static_assert(offsetof(ControlStatus, dosing_phdown) == 76);
static_assert(offsetof(ControlStatus, pairing_checksum) == 80);
static_assert(offsetof(ControlStatus, reserved) == 84);
static_assert(offsetof(ControlStatus, settings_timestamp) == 88);
static_assert(sizeof(Time) == 8);
static_assert(sizeof(Messages) == 2);
static_assert(sizeof(BindingInfo) == 8);
static_assert(offsetof(BindingInfo, address) == 4);
static_assert(sizeof(Pairing) == 24);
static_assert(offsetof(Pairing, hydrosensor) == 8);
static_assert(offsetof(Pairing, pump3) == 20);
static_assert(sizeof(TimerStates) == 2);
static_assert(offsetof(TimerStates, active) == 1);
static_assert(sizeof(DosePacket) == 24);
