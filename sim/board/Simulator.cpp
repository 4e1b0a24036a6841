/*
 * Simulates a board at the far end of a serial line. It follows GPIO levels to pick one of four
 * modes (off, reset, bootloader, app), reads the service's bytes from the pseudo-terminal and
 * passes them to the frame parser or the bootloader, and runs the status and discovery timers.
 * Outgoing bytes are paced at the configured link rate. Each pass of run() does these steps in
 * that order and then sleeps in ppoll until nextWake(). Every mode change goes through enter(),
 * which drops what the board held. A text control channel reads the state as JSON, queues frames
 * and sets the faults the receive and transmit paths apply.
 */
#include "board/Simulator.h"

#include <poll.h>
#include <signal.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <iostream>
#include <sstream>
#include <stdexcept>

namespace vt::boardsim {
namespace {

using std::chrono::duration;
using std::chrono::duration_cast;
using std::chrono::milliseconds;

// How long the log of received commands may grow before its oldest entries go.
constexpr size_t LOG_LIMIT = 100000;
// A frame equal to the last handled one (id, sequence number and payload) that arrives within
// this time is the service repeating it because the acknowledgement got lost.
constexpr auto DUPLICATE_WINDOW = std::chrono::seconds(10);
// Fewer bytes than this may wait unread in the line before the board holds back (a UART
// nobody reads keeps nothing; the pseudo-terminal would keep kilobytes of stale bytes).
constexpr size_t MIN_UNREAD_LIMIT = 64;
// Together with MIN_UNREAD_LIMIT this bounds the room transmit() allows, which is linkRate / 20.
// For example, 960 bytes/s gives 48, which is raised to 64, and 100000 bytes/s gives 5000, which
// is capped at 2048.
constexpr size_t MAX_UNREAD_LIMIT = 2048;

// Indexed by the integer value of Mode; state() passes static_cast<int>(mode), so values 0 to 3
// map to these names in this order.
const char* modeName(int mode) {
    static const char* names[] = {"off", "reset", "bootloader", "app"};
    return names[mode];
}

// Names frame ids for the log and for the calibration list. Any id not listed here, including ids
// of the board's own reports that the service echoes, reads "unknown".
const char* commandName(uint8_t id) {
    switch (id) {
        case CMD_ACK:
            return "CMD_ACK";
        case CMD_SET_TIME:
            return "CMD_SET_TIME";
        case CMD_GET_TIME:
            return "CMD_GET_TIME";
        case CMD_SETTINGS:
            return "CMD_SETTINGS";
        case CMD_FIRMWARE_VERSION:
            return "CMD_FIRMWARE_VERSION";
        case CMD_PROGRAMMING_MODE:
            return "CMD_PROGRAMMING_MODE";
        case CMD_PROGRAMMING_CHANNEL:
            return "CMD_PROGRAMMING_CHANNEL";
        case CMD_POLL_A:
            return "CMD_POLL_A";
        case CMD_SET_INDICATOR:
            return "CMD_SET_INDICATOR";
        case CMD_POLL_B:
            return "CMD_POLL_B";
        case CMD_MESSAGES_RECEIVED:
            return "CMD_MESSAGES_RECEIVED";
        case CMD_CLEAR_INDICATOR:
            return "CMD_CLEAR_INDICATOR";
        case CMD_CONTROL_STATUS:
            return "CMD_CONTROL_STATUS";
        case CMD_TIME:
            return "CMD_TIME";
        case CMD_FACTORY_RESET:
            return "CMD_FACTORY_RESET";
        case CMD_MESSAGES:
            return "CMD_MESSAGES";
        case CMD_POWER_CYCLE:
            return "CMD_POWER_CYCLE";
        case CMD_ENABLE_DISCOVERY:
            return "CMD_ENABLE_DISCOVERY";
        case CMD_DISABLE_DISCOVERY:
            return "CMD_DISABLE_DISCOVERY";
        case CMD_BINDING_INFO:
            return "CMD_BINDING_INFO";
        case CMD_PAIRING:
            return "CMD_PAIRING";
        case CMD_CALIBRATE_PH4:
            return "CMD_CALIBRATE_PH4";
        case CMD_CALIBRATE_PH7:
            return "CMD_CALIBRATE_PH7";
        case CMD_CALIBRATE_EC14:
            return "CMD_CALIBRATE_EC14";
        case CMD_TIMER_STATES:
            return "CMD_TIMER_STATES";
        case CMD_TEST_LIGHTS:
            return "CMD_TEST_LIGHTS";
        case CMD_TEST_FAN:
            return "CMD_TEST_FAN";
        case CMD_DOSE:
            return "CMD_DOSE";
        default:
            return "unknown";
    }
}

// Milliseconds since the epoch on the system clock. It stamps log entries and, with clockOffsetMs
// added, gives the board's clock.
uint64_t wallClockMs() {
    return static_cast<uint64_t>(
        duration_cast<milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

// Copies the object's raw memory, so the record's layout and the host's byte order go onto the
// wire as they are.
template <typename T>
Bytes recordBytes(const T& record) {
    const auto* begin = reinterpret_cast<const uint8_t*>(&record);
    return Bytes(begin, begin + sizeof record);
}

// Reads sizeof(T) bytes, so the caller must supply at least that many. handleCommand checks the
// exact size through its sized() helper before each call.
template <typename T>
T fromBytes(const Bytes& bytes) {
    T value{};
    std::memcpy(&value, bytes.data(), sizeof value);
    return value;
}

// What a receiver set to the wrong speed makes of a byte: garbage, never the byte itself
// (and a byte garbled on its way in and its echo garbled on the way out differ as well).
uint8_t garbleIn(uint8_t byte) {
    // XOR with a nonzero constant always changes the byte. Because the in and out constants
    // differ, a byte garbled on the way in and then echoed garbled differs from the original.
    return static_cast<uint8_t>(byte ^ 0xA5);
}
uint8_t garbleOut(uint8_t byte) {
    return static_cast<uint8_t>(byte ^ 0x5A);
}

// Base 0 lets stoull take "0x" hex and leading-zero octal. Signs are refused up front because
// stoull would accept "-1" and wrap it. The whole text must be used: "0x1F" gives 31, "12abc" is
// refused, and "300" with max 0xFF is "too large".
uint64_t parseUnsigned(const std::string& text, uint64_t max) {
    size_t used = 0;
    uint64_t value = 0;
    if (text.empty() || text[0] == '-' || text[0] == '+') {
        throw std::invalid_argument("not a number: '" + text + "'");
    }
    try {
        value = std::stoull(text, &used, 0);
    } catch (const std::exception&) {
        throw std::invalid_argument("not a number: '" + text + "'");
    }
    if (used != text.size())
        throw std::invalid_argument("not a number: '" + text + "'");
    if (value > max)
        throw std::invalid_argument("number too large: '" + text + "'");
    return value;
}

// NaN fails the range test and is refused. "0.25" passes, while "1.5", "0.5x" and "" all throw.
double parseRate(const std::string& text) {
    size_t used = 0;
    double value = -1;
    try {
        value = std::stod(text, &used);
    } catch (const std::exception&) {
        used = 0;
    }
    if (used == 0 || used != text.size() || !(value >= 0.0 && value <= 1.0)) {
        throw std::invalid_argument("a rate is a number from 0 to 1, got '" + text + "'");
    }
    return value;
}

// Only the exact words "on" and "off" are accepted; any other text throws.
bool parseSwitch(const std::string& text) {
    if (text == "on")
        return true;
    if (text == "off")
        return false;
    throw std::invalid_argument("expected on or off, got '" + text + "'");
}

// One compact JSON document per line, so a harness can split the answer on newlines.
std::string jsonLine(const nlohmann::json& value) {
    return value.dump() + "\n";
}

}  // namespace

// Both the climate model and faultRandom follow from options.seed, the latter through a value
// derived from it.
Simulator::Simulator(Options opts, std::string firmwareVersion)
    : options(std::move(opts)),
      gpio(options.root),
      transmitter(milliseconds(options.resendMs)),
      climate(options.seed),
      faultRandom(options.seed * 0x9E3779B97F4A7C15ULL + 1),
      version(std::move(firmwareVersion)) {
    // serve() is called from run()'s loop, so control() runs between the loop's steps, never
    // alongside them.
    if (!options.controlPath.empty()) {
        server = std::make_unique<ControlServer>(
            options.controlPath, [this](const std::string& text) { return control(text); });
        std::cout << "board-sim: control channel at " << options.controlPath << std::endl;
    }
    // The serial line comes last: its link appearing tells a harness that all is ready.
    line = std::make_unique<PseudoTerminal>(options.root + "/dev/ttyS0");
    // Shows the link path the service opens and the real slave device behind it.
    std::cout << "board-sim: serial line at " << options.root << "/dev/ttyS0 (" << line->slaveName()
              << ")" << std::endl;
}

// The empty signal set means ppoll unblocks every signal while waiting. A signal that sets `stop`
// interrupts the wait with EINTR, and the loop then checks `stop` again.
void Simulator::run(const std::atomic<bool>& stop) {
    sigset_t unblocked;
    sigemptyset(&unblocked);
    Clock::time_point now = Clock::now();
    lastPace = now;
    // levels must be read before enter(), because receive() and transmit() consult levels.uartCut.
    // At start, power cut wins over reset, and reset wins over the boot-select level.
    levels = gpio.read();
    GpioLevels start = levels;
    if (start.uartCut)
        std::cout << "board-sim: UART lines not in ALT5 at start: the line is cut" << std::endl;
    if (start.powerCut) {
        enter(Mode::Off, now, "no power at start");
    } else if (start.resetHeld) {
        enter(Mode::Reset, now, "held in reset at start");
    } else {
        enter(start.bootSelect ? Mode::Bootloader : Mode::App, now, "powered at start");
    }
    nextGpioPoll = now + milliseconds(options.gpioPollMs);

    std::vector<pollfd> entries;
    // Order matters: GPIO first, so a mode change applies before bytes are read. Then receive,
    // then timers that may queue frames, then transmit, which sends what was just queued.
    while (!stop.load() && !quitRequested) {
        now = Clock::now();
        if (now >= nextGpioPoll) {
            followGpio(now);
            nextGpioPoll = now + milliseconds(options.gpioPollMs);
        }
        receive(now);
        runTimers(now);
        transmit(now);

        // Entry 0 is always the line and the server's entries follow, hence the offset of 1 in
        // serve(). The line's POLLIN only wakes the loop; the bytes are read by receive() on the
        // next pass.
        entries.clear();
        entries.push_back({line->masterFd(), POLLIN, 0});
        if (server)
            server->addPollEntries(entries);
        // The timeout is measured against a fresh Clock::now(), so time spent in this pass counts.
        // A deadline already passed becomes 0, and ppoll then returns at once.
        auto wait = nextWake(now) - Clock::now();
        auto nanos = std::max<int64_t>(0, std::chrono::nanoseconds(wait).count());
        timespec timeout{static_cast<time_t>(nanos / 1000000000),
                         static_cast<long>(nanos % 1000000000)};
        int ready = ::ppoll(entries.data(), entries.size(), &timeout, &unblocked);
        if (ready < 0) {
            if (errno == EINTR)
                continue;
            throw std::runtime_error(std::string("ppoll: ") + std::strerror(errno));
        }
        // ready > 0 may come from the line alone; serve() is then handed entries with no events.
        if (server && ready > 0)
            server->serve(entries.data() + 1, entries.size() - 1);
    }
}

// Returns the earliest deadline the current mode has. In Off and Reset only the next GPIO poll
// remains. The result is never earlier than now.
Clock::time_point Simulator::nextWake(Clock::time_point now) const {
    Clock::time_point wake = nextGpioPoll;
    auto earlier = [&](Clock::time_point t) { wake = std::min(wake, t); };
    if (mode == Mode::App) {
        earlier(nextStatus);
        if (discovery)
            earlier(nextDiscovery);
        // linkRate is in bytes per second (transmit() adds seconds × linkRate to its byte credit).
        // At 960 bytes/s a byte takes about 1.04 ms, which is raised to 2 ms; at 100 bytes/s the
        // wait is 10 ms.
        if (!silent) {
            // Wake when at least one byte's worth of time has passed, but batch to two
            // milliseconds (the service's reader looks every 5 ms anyway).
            double seconds = std::max(1.0 / options.linkRate, 0.002);
            earlier(now + duration_cast<Clock::duration>(duration<double>(seconds)));
        }
        earlier(now + milliseconds(50));  // resend timers and unread-line room
    }
    if (mode == Mode::Bootloader) {
        if (!bootEchoes.empty())
            earlier(bootEchoes.front().first);
        // The extra millisecond lets runTimers' strict "more than the timeout" test hold when the
        // loop wakes.
        earlier(lastBootActivity + milliseconds(options.bootloaderTimeoutMs) + milliseconds(1));
    }
    return std::max(wake, now);
}

// Only a change in levels does anything. Power cut beats reset, and reset beats boot select. Boot
// select is read only when leaving Off or Reset, so changing it while the board runs switches no
// mode. In the bootloader, any level change counts as activity and postpones the timeout.
void Simulator::followGpio(Clock::time_point now) {
    GpioLevels current = gpio.read();
    if (current == levels)
        return;
    if (current.uartCut != levels.uartCut) {
        std::cout << (current.uartCut ? "board-sim: UART lines taken from ALT5: the line is cut"
                                      : "board-sim: UART lines back in ALT5: the line carries")
                  << std::endl;
    }
    levels = current;
    if (mode == Mode::Bootloader)
        lastBootActivity = now;
    if (current.powerCut) {
        if (mode != Mode::Off)
            enter(Mode::Off, now, "power cut (GPIO 19 high)");
        return;
    }
    if (current.resetHeld) {
        if (mode != Mode::Reset)
            enter(Mode::Reset, now, "held in reset (GPIO 7 low)");
        return;
    }
    if (mode == Mode::Off || mode == Mode::Reset) {
        if (current.bootSelect) {
            enter(Mode::Bootloader, now, "reset released with GPIO 21 low");
        } else {
            enter(Mode::App, now, mode == Mode::Off ? "power restored" : "reset released");
        }
    }
}

// Runs on every mode change, including a re-entry into the same mode. It drops queued frames,
// parser state, duplicate tracking, pending echoes, pacing credit, discovery and indicators. Bytes
// still unread on the line are dropped unless the board comes up in App.
void Simulator::enter(Mode next, Clock::time_point now, const std::string& why) {
    mode = next;
    // Whatever the board had queued in RAM is gone; unread bytes on the line are stale.
    transmitter.clear(true);
    parser.reset();
    lastHandled.reset();
    bootEchoes.clear();
    startAppWhenEchoed = false;
    credit = 0;
    lastPace = now;
    if (next != Mode::App)
        line->discardUnread();
    discovery = false;
    indicators = 0;

    switch (next) {
        case Mode::Off:
            std::cout << "board-sim: off: " << why << std::endl;
            break;
        case Mode::Reset:
            std::cout << "board-sim: reset: " << why << std::endl;
            break;
        // The session starts without a fault; a configured fault is applied when the first byte
        // arrives in receiveBootloader().
        case Mode::Bootloader:
            bootloader.begin(BootFault{});
            bootFaultTaken = false;
            lastBootActivity = now;
            std::cout << "board-sim: bootloader: " << why << std::endl;
            break;
        // The first status goes out a quarter of the interval after boot, but no sooner than 10
        // ms. An interval of 1000 ms gives 250 ms, and one of 20 ms gives 10 ms.
        case Mode::App:
            ++boots;
            if (options.restartSequenceOnBoot)
                transmitter.setNextSeq(0);
            if (options.bootReport) {
                Messages booted{MSG_BOARD_BOOTED};
                transmitter.queueFrame(CMD_MESSAGES, recordBytes(booted));
            }
            lastClimateStep = now;
            nextStatus = now + milliseconds(std::max(10u, options.statusIntervalMs / 4));
            std::cout << "board-sim: booted firmware " << version << ": " << why << std::endl;
            break;
    }
}

// The bootloader expects 19200 and the firmware 9600. With checkLineSpeed off, every speed
// matches.
bool Simulator::lineSpeedMatches() const {
    if (!options.checkLineSpeed)
        return true;
    speed_t expected = mode == Mode::Bootloader ? B19200 : B9600;
    return line->speed() == expected;
}

// A rate of 0 or below draws nothing from faultRandom, so faults that are off leave the random
// sequence untouched.
bool Simulator::chance(double rate) {
    if (rate <= 0.0)
        return false;
    return std::uniform_real_distribution<double>(0.0, 1.0)(faultRandom) < rate;
}

// Drains the line until a read returns nothing. While the UART is cut, bytes are still read but
// neither counted nor handled, so they cannot pile up and arrive later. The speed check is done
// once per chunk.
void Simulator::receive(Clock::time_point now) {
    uint8_t buffer[4096];
    for (;;) {
        size_t count = line->read(buffer, sizeof buffer);
        if (count == 0)
            return;
        // Lines taken from the UART carry nothing to the board.
        if (levels.uartCut)
            continue;
        bytesIn += count;
        bool speedOk = lineSpeedMatches();
        for (size_t i = 0; i < count; ++i) {
            uint8_t byte = speedOk ? buffer[i] : garbleIn(buffer[i]);
            if (mode == Mode::App) {
                receiveApp(byte, now);
            } else if (mode == Mode::Bootloader) {
                receiveBootloader(byte, now);
            }
            // Off or in reset: nothing listens.
        }
    }
}

// The drop test comes before the corrupt test. The XOR mask is drawn from 1 to 255, so a corrupted
// byte always differs from the original. One byte may complete several events, and each is handled
// in order.
void Simulator::receiveApp(uint8_t byte, Clock::time_point now) {
    if (chance(dropIn))
        return;
    if (chance(corruptIn)) {
        byte ^= static_cast<uint8_t>(std::uniform_int_distribution<int>(1, 255)(faultRandom));
    }
    std::vector<FrameParser::Event> events;
    parser.feed(byte, events);
    for (const auto& event : events) {
        if (event.ack) {
            // onAck() reports whether the sequence number matched a frame the transmitter was
            // waiting on. Otherwise the ack is counted as stray.
            if (transmitter.onAck(event.seq)) {
                ++acksReceived;
            } else {
                ++strayAcks;
            }
        } else {
            onDataFrame(event, now);
        }
    }
}

// Only the last handled frame is compared. A duplicate is still logged and, unless withheld,
// acknowledged, so the service's resend gets its ack, but it is not handled again. Its time is
// refreshed, so a chain of resends keeps matching past ten seconds from the first.
void Simulator::onDataFrame(const FrameParser::Event& event, Clock::time_point now) {
    bool duplicate = lastHandled && lastHandled->id == event.id && lastHandled->seq == event.seq &&
                     lastHandled->payload == event.payload &&
                     now - lastHandled->at < DUPLICATE_WINDOW;
    // Log indices come from receivedCount, which keeps rising after the oldest entries are trimmed
    // or the log is cleared.
    received.push_back(
        Received{receivedCount++, event.id, event.seq, event.payload, wallClockMs(), duplicate});
    if (received.size() > LOG_LIMIT)
        received.pop_front();

    // acksToWithhold of -1 withholds acks for ever, because only positive values count down. A
    // value of N withholds the next N acks and then stops.
    if (acksToWithhold != 0) {
        if (acksToWithhold > 0)
            --acksToWithhold;
        ++acksWithheld;
    } else {
        transmitter.queueAck(event.seq);
    }
    if (duplicate) {
        ++duplicates;
        lastHandled->at = now;
        return;
    }
    lastHandled = LastHandled{event.id, event.seq, event.payload, now};
    handleCommand(event.id, event.payload, now);
}

// sized() counts a payload of the wrong length as ignored, and the command then has no effect.
// Commands handled without sized() accept any payload.
void Simulator::handleCommand(uint8_t id, const Bytes& payload, Clock::time_point now) {
    auto sized = [&](size_t size) {
        if (payload.size() == size)
            return true;
        ++ignoredCommands;
        return false;
    };
    switch (id) {
        case CMD_SET_TIME:
            // Stores the difference from the wall clock. If the service sends 1000000 while the
            // wall clock reads 999000, the offset is +1000, and boardClockMs() adds it back on
            // each read, so the board clock keeps running.
            if (sized(sizeof(Time))) {
                clockOffsetMs = static_cast<int64_t>(fromBytes<Time>(payload).time) -
                                static_cast<int64_t>(wallClockMs());
            }
            break;
        case CMD_GET_TIME:
            transmitter.queueFrame(CMD_TIME, recordBytes(Time{boardClockMs()}));
            break;
        case CMD_SETTINGS:
            if (sized(Climate::SETTINGS_SIZE))
                climate.takeSettings(payload);
            break;
        case CMD_FIRMWARE_VERSION:
            transmitter.queueFrame(CMD_FIRMWARE_VERSION, Bytes(version.begin(), version.end()));
            break;
        case CMD_PROGRAMMING_MODE:
            if (sized(2))
                lastProgrammingMode = payload;
            break;
        case CMD_PROGRAMMING_CHANNEL:
            if (sized(2))
                lastProgrammingChannel = payload;
            break;
        case CMD_POLL_A:
            ++pollsA;
            break;
        case CMD_POLL_B:
            ++pollsB;
            break;
        // Indicators are a bitmask: set ORs the bits in, clear ANDs with the complement. Setting
        // 0x0005 and then clearing 0x0001 leaves 0x0004.
        case CMD_SET_INDICATOR:
            if (sized(2))
                indicators |= fromBytes<uint16_t>(payload);
            break;
        case CMD_CLEAR_INDICATOR:
            if (sized(2))
                indicators &= static_cast<uint16_t>(~fromBytes<uint16_t>(payload));
            break;
        case CMD_MESSAGES_RECEIVED:
            ++messagesConfirmed;
            break;
        case CMD_ENABLE_DISCOVERY:
            discovery = true;
            // Due at once, so runTimers() queues the first report on its next pass.
            nextDiscovery = now;
            break;
        case CMD_DISABLE_DISCOVERY:
            discovery = false;
            break;
        case CMD_PAIRING:
            if (sized(sizeof(Pairing)))
                climate.takePairing(fromBytes<Pairing>(payload));
            break;
        case CMD_CALIBRATE_PH4:
        case CMD_CALIBRATE_PH7:
        case CMD_CALIBRATE_EC14:
            // Only the 32 most recent calibration names are kept.
            calibrations.push_back(commandName(id));
            if (calibrations.size() > 32)
                calibrations.erase(calibrations.begin());
            break;
        case CMD_TIMER_STATES:
            if (sized(sizeof(TimerStates)))
                lastTimerStates = payload;
            break;
        case CMD_TEST_LIGHTS:
            if (sized(1))
                lastTestLights = payload;
            break;
        case CMD_TEST_FAN:
            if (sized(1))
                lastTestFan = payload;
            break;
        case CMD_DOSE:
            if (sized(sizeof(DosePacket)))
                lastDose = payload;
            break;
        default:
            // Reports of the board's own, or ids it does not know: acknowledged, nothing else.
            break;
    }
}

// The fault for a session is taken at its first byte. Each session taken counts bootFaultSessions
// down, and the fault returns to none when the count reaches 0. After an upload is taken or
// refused, bootFaultTaken is cleared so the next byte starts a fresh session.
void Simulator::receiveBootloader(uint8_t byte, Clock::time_point now) {
    if (!bootFaultTaken) {
        bootFaultTaken = true;
        BootFault fault;
        if (bootFaultSessions > 0) {
            fault = bootFault;
            if (--bootFaultSessions == 0)
                bootFault = BootFault{};
        }
        bootloader.begin(fault);
    }
    Bytes out;
    Bootloader::Outcome outcome = bootloader.feed(byte, out);
    // Only an upload keeps the bootloader waiting. A peer that answers every byte it hears,
    // as the service's link does, would otherwise trade echoes with it for ever, and a board
    // that came up in its bootloader by chance would never start its firmware.
    if (bootloader.sessionStarted() || outcome != Bootloader::Outcome::Pending)
        lastBootActivity = now;
    // Each byte spends one byte time on the wire to the board and one on the way back.
    double byteTime = options.bootRate == 0 ? 0.0 : 1.0 / options.bootRate;
    auto wire = duration_cast<Clock::duration>(duration<double>(byteTime));
    // The first echo is due two byte times after now, and each later echo at least one byte time
    // after the previous one, so a burst is spaced out. At a wire time of 0.5 ms, a byte at t=0
    // echoes at 1.0 ms; if the last echo was at 0.8 ms, the next goes at 1.3 ms.
    Clock::time_point at = now + 2 * wire;
    for (uint8_t echo : out) {
        at = std::max(at, lastEchoAt + wire);
        bootEchoes.emplace_back(at, echo);
        lastEchoAt = at;
    }
    // The version reported from now on is the one the image carries. The firmware is started only
    // once all echoes, including the final handshake, have gone out (see runTimers).
    if (outcome == Bootloader::Outcome::Taken) {
        image = bootloader.image();
        ++uploadsTaken;
        std::string carried = imageVersion(image);
        std::cout << "board-sim: firmware image taken (" << image.size() << " bytes, version "
                  << carried << ")" << std::endl;
        version = carried;
        startAppWhenEchoed = true;
        bootFaultTaken = false;
    } else if (outcome == Bootloader::Outcome::Refused) {
        ++uploadsRefused;
        std::cout << "board-sim: firmware image refused (" << bootloader.image().size()
                  << " bytes), no final handshake" << std::endl;
        bootFaultTaken = false;
    }
}

// In the bootloader, nothing ends the session while echoes are still pending. After that, a taken
// image starts the firmware; otherwise the timeout does.
void Simulator::runTimers(Clock::time_point now) {
    if (mode == Mode::Bootloader) {
        if (bootEchoes.empty() && startAppWhenEchoed) {
            enter(Mode::App, now, "new firmware started");
        } else if (bootEchoes.empty() &&
                   now - lastBootActivity > milliseconds(options.bootloaderTimeoutMs)) {
            enter(Mode::App, now, "bootloader timed out");
        }
        return;
    }
    if (mode != Mode::App)
        return;
    if (now >= nextStatus) {
        queueStatus(now);
        // Steps on from the previous deadline to keep the cadence, but never leaves the deadline
        // in the past. With an interval of 1000 ms, a deadline of 5000 and now at 5003, the next
        // deadline is 6000.
        nextStatus = std::max(nextStatus + milliseconds(options.statusIntervalMs), now);
    }
    if (discovery && now >= nextDiscovery) {
        // One device per interval, and never more than one report waiting.
        if (!options.devices.empty() && !transmitter.hasWaiting(CMD_BINDING_INFO)) {
            const BindingInfo& device = options.devices[nextDevice++ % options.devices.size()];
            transmitter.queueFrame(CMD_BINDING_INFO, recordBytes(device));
        }
        nextDiscovery = now + milliseconds(options.discoveryIntervalMs);
    }
}

// Advances the climate model by the real time since its last step, then queues its status. Time of
// day comes from the board clock in the local time zone. The "report" command also calls this,
// which resets the step start.
void Simulator::queueStatus(Clock::time_point now) {
    double seconds = duration<double>(now - lastClimateStep).count();
    lastClimateStep = now;
    time_t boardSeconds = static_cast<time_t>(boardClockMs() / 1000);
    tm local{};
    localtime_r(&boardSeconds, &local);
    uint32_t secondsOfDay =
        static_cast<uint32_t>(local.tm_hour * 3600 + local.tm_min * 60 + local.tm_sec);
    climate.step(seconds, secondsOfDay);
    transmitter.queueFrame(CMD_CONTROL_STATUS, recordBytes(climate.status()), true);
}

// A partial write is not retried; the rest is counted as lost.
void Simulator::writeOut(const Bytes& out) {
    size_t written = line->write(out.data(), out.size());
    bytesOut += written;
    bytesLost += out.size() - written;
}

uint64_t Simulator::boardClockMs() const {
    return static_cast<uint64_t>(static_cast<int64_t>(wallClockMs()) + clockOffsetMs);
}

// In the bootloader, each echo that is due is sent, garbled if the line speed is wrong. Echoes due
// while the UART is cut are popped and never sent.
void Simulator::transmit(Clock::time_point now) {
    if (mode == Mode::Bootloader) {
        Bytes out;
        bool speedOk = lineSpeedMatches();
        while (!bootEchoes.empty() && bootEchoes.front().first <= now) {
            uint8_t byte = bootEchoes.front().second;
            out.push_back(speedOk ? byte : garbleOut(byte));
            bootEchoes.pop_front();
        }
        if (!out.empty() && !levels.uartCut)
            writeOut(out);
        return;
    }
    // While the lines are taken from the UART the board's frames wait, as they do while it is
    // silent, and go out once the line carries again.
    if (mode != Mode::App || silent || levels.uartCut) {
        credit = 0;
        lastPace = now;
        return;
    }
    // Credit grows at linkRate bytes per second. It is capped at 20 ms of bytes, or 1 byte at
    // least. At 960 bytes/s, 3 ms adds 2.88 and the cap is 19.2.
    credit += duration<double>(now - lastPace).count() * options.linkRate;
    lastPace = now;
    // No bursts beyond 20 ms worth of bytes after a stall.
    credit = std::min(credit, std::max(1.0, options.linkRate * 0.02));
    // The board holds back while the service leaves bytes unread, instead of filling the
    // pseudo-terminal's buffer.
    size_t limit = std::clamp<size_t>(options.linkRate / 20, MIN_UNREAD_LIMIT, MAX_UNREAD_LIMIT);
    size_t unread = line->unread();
    if (unread >= limit)
        return;
    // Sends only whole bytes, limited by the room left. With credit 2.88, limit 64 and 60 unread,
    // 2 bytes go and 0.88 credit remains.
    size_t count = std::min(static_cast<size_t>(credit), limit - unread);
    if (count == 0)
        return;
    credit -= static_cast<double>(count);

    bool speedOk = lineSpeedMatches();
    Bytes out;
    out.reserve(count);
    for (size_t i = 0; i < count; ++i) {
        // A dropped byte is still taken from the transmitter, so it is lost from the frame rather
        // than delayed.
        uint8_t byte = transmitter.nextByte(now);
        if (chance(dropOut))
            continue;
        if (chance(corruptOut)) {
            byte ^= static_cast<uint8_t>(std::uniform_int_distribution<int>(1, 255)(faultRandom));
        }
        out.push_back(speedOk ? byte : garbleOut(byte));
    }
    if (!out.empty())
        writeOut(out);
}

// Splits the command on whitespace. The reply is any output lines followed by "ok", or by one
// "error ..." line when controlCommand returns a failure text or a parser throws invalid_argument.
std::string Simulator::control(const std::string& text) {
    std::istringstream stream(text);
    std::vector<std::string> words;
    std::string word;
    while (stream >> word)
        words.push_back(word);
    if (words.empty())
        return "error empty command\n";
    std::string answer;
    try {
        std::string failure = controlCommand(words, text, answer);
        if (!failure.empty())
            return answer + "error " + failure + "\n";
    } catch (const std::invalid_argument& error) {
        return answer + "error " + error.what() + "\n";
    }
    return answer + "ok\n";
}

// Returns an empty string on success or a failure text. Output lines are appended to `answer` and
// kept even when a later step fails.
std::string Simulator::controlCommand(const std::vector<std::string>& words,
                                      const std::string& text, std::string& answer) {
    const std::string& command = words[0];
    auto argument = [&](size_t index) -> const std::string& {
        if (index >= words.size())
            throw std::invalid_argument(command + ": missing argument");
        return words[index];
    };
    // Counts only the words after the command name.
    auto arguments = [&](size_t min, size_t max) {
        if (words.size() - 1 < min || words.size() - 1 > max) {
            throw std::invalid_argument(command + ": wrong number of arguments");
        }
    };
    auto board = [&]() -> bool { return mode == Mode::App; };
    Clock::time_point now = Clock::now();

    if (command == "ping") {
        arguments(0, 0);
    } else if (command == "state") {
        arguments(0, 0);
        answer += jsonLine(state());
    } else if (command == "log") {
        arguments(0, 1);
        // Lists only entries whose index is at least `from`. Because indices keep rising after
        // clear-log and trimming, a harness can ask for just the entries it has not yet seen.
        uint64_t from = words.size() > 1 ? parseUnsigned(words[1], UINT64_MAX) : 0;
        for (const auto& entry : received) {
            if (entry.index < from)
                continue;
            answer += jsonLine({{"n", entry.index},
                                {"id", entry.id},
                                {"name", commandName(entry.id)},
                                {"seq", entry.seq},
                                {"len", entry.payload.size()},
                                {"payload", toHex(entry.payload)},
                                {"time_ms", entry.timeMs},
                                {"duplicate", entry.duplicate}});
        }
    } else if (command == "clear-log") {
        arguments(0, 0);
        received.clear();
    } else if (command == "messages" || command == "power-cycle" || command == "factory-reset" ||
               command == "report" || command == "send") {
        // Frames can be injected only while the firmware runs; in other modes the transmitter was
        // cleared by enter() and nothing is sent.
        if (!board())
            return "the board is not running its firmware";
        if (command == "messages") {
            arguments(1, 1);
            Messages messages{static_cast<uint16_t>(parseUnsigned(words[1], 0xFFFF))};
            if (!transmitter.queueFrame(CMD_MESSAGES, recordBytes(messages)))
                return "queue full";
        } else if (command == "power-cycle") {
            arguments(0, 0);
            if (!transmitter.queueFrame(CMD_POWER_CYCLE, {}))
                return "queue full";
        } else if (command == "factory-reset") {
            arguments(0, 0);
            if (!transmitter.queueFrame(CMD_FACTORY_RESET, {}))
                return "queue full";
        } else if (command == "report") {
            arguments(0, 0);
            queueStatus(now);
        } else {
            // Syntax: send ID [HEX]. The id is 1 to 255 and the payload is optional hex of at most
            // MAX_PAYLOAD_SIZE bytes.
            arguments(1, 2);
            uint8_t id = static_cast<uint8_t>(parseUnsigned(words[1], 0xFF));
            if (id == CMD_ACK)
                return "send: id 0 is the acknowledgement";
            Bytes payload = words.size() > 2 ? fromHex(words[2]) : Bytes{};
            if (payload.size() > MAX_PAYLOAD_SIZE)
                return "send: payload too long";
            if (!transmitter.queueFrame(id, std::move(payload)))
                return "send: queue full";
        }
    } else if (command == "status") {
        arguments(2, 2);
        const std::string& field = words[1];
        const std::string& value = words[2];
        // Two integer fields are set directly. For any other field, "auto" unpins it and a number
        // pins it to that value; unknown field names fail.
        if (field == "settings_timestamp") {
            climate.setSettingsTimestamp(parseUnsigned(value, UINT64_MAX));
        } else if (field == "pairing_checksum") {
            climate.setPairingChecksum(static_cast<uint32_t>(parseUnsigned(value, 0xFFFFFFFF)));
        } else if (value == "auto") {
            if (!climate.unpin(field))
                return "status: unknown field '" + field + "'";
        } else {
            size_t used = 0;
            double number = 0;
            try {
                number = std::stod(value, &used);
            } catch (const std::exception&) {
                used = 0;
            }
            if (used == 0 || used != value.size())
                return "status: not a number: '" + value + "'";
            if (!climate.pin(field, number))
                return "status: unknown field '" + field + "'";
        }
    } else if (command == "forget") {
        arguments(1, 1);
        const std::string& what = words[1];
        // "settings" forgets settings only, "pairing" forgets pairing only, and "all" forgets
        // both.
        if (what != "settings" && what != "pairing" && what != "all") {
            return "forget: settings, pairing or all";
        }
        if (what != "pairing")
            climate.forgetSettings();
        if (what != "settings")
            climate.forgetPairing();
    } else if (command == "device") {
        arguments(2, 2);
        // Appends to the list that discovery reports round-robin; the arguments are type, then
        // address.
        options.devices.push_back(
            BindingInfo{static_cast<uint32_t>(parseUnsigned(words[1], 0xFFFFFFFF)),
                        static_cast<uint32_t>(parseUnsigned(words[2], 0xFFFFFFFF))});
    } else if (command == "clear-devices") {
        arguments(0, 0);
        options.devices.clear();
    } else if (command == "time") {
        arguments(1, 1);
        // Sets the board clock to the given milliseconds, in the same way CMD_SET_TIME does.
        clockOffsetMs = static_cast<int64_t>(parseUnsigned(words[1], INT64_MAX)) -
                        static_cast<int64_t>(wallClockMs());
    } else if (command == "version") {
        // The rest of the line, spaces included, is the new version text.
        size_t start = text.find("version") + 7;
        // For "version 1.2 beta", start lands after the word and the spaces are skipped, so the
        // version becomes "1.2 beta".
        while (start < text.size() && text[start] == ' ')
            ++start;
        if (start >= text.size())
            return "version: missing text";
        version = text.substr(start);
    } else if (command == "silence") {
        arguments(1, 1);
        silent = parseSwitch(words[1]);
    } else if (command == "hold-frames") {
        arguments(1, 1);
        transmitter.holdFrames(parseSwitch(words[1]));
    } else if (command == "withhold-acks") {
        arguments(1, 1);
        // "on" withholds acks for ever (-1), "off" stops, and a number N withholds the next N.
        if (words[1] == "on") {
            acksToWithhold = -1;
        } else if (words[1] == "off") {
            acksToWithhold = 0;
        } else {
            acksToWithhold = static_cast<int64_t>(parseUnsigned(words[1], INT32_MAX));
        }
    } else if (command == "corrupt" || command == "drop") {
        // Syntax: corrupt|drop RATE [in|out|both], with the direction defaulting to both.
        arguments(1, 2);
        double rate = parseRate(words[1]);
        std::string direction = words.size() > 2 ? words[2] : "both";
        if (direction != "in" && direction != "out" && direction != "both") {
            return command + ": direction is in, out or both";
        }
        double& in = command == "corrupt" ? corruptIn : dropIn;
        double& out = command == "corrupt" ? corruptOut : dropOut;
        if (direction != "out")
            in = rate;
        if (direction != "in")
            out = rate;
    } else if (command == "seq") {
        arguments(1, 1);
        // The next frame the board sends uses this sequence number.
        transmitter.setNextSeq(static_cast<uint8_t>(parseUnsigned(words[1], 0xFF)));
    } else if (command == "repeat-last") {
        arguments(0, 0);
        if (!board())
            return "the board is not running its firmware";
        if (!transmitter.repeatLastAcknowledged())
            return "repeat-last: nothing acknowledged yet";
    } else if (command == "boot-fault") {
        // Syntax: "echo K [N]", where K counts data bytes from 1, or "no-final [N]", "silent [N]",
        // or "none". N is the number of bootloader sessions the fault applies to and defaults to
        // 1. "none" clears at once.
        const std::string& kind = argument(1);
        BootFault fault;
        size_t sessionsAt = 2;
        if (kind == "none") {
            arguments(1, 1);
            bootFault = BootFault{};
            bootFaultSessions = 0;
            return "";
        } else if (kind == "echo") {
            arguments(2, 3);
            fault.kind = BootFault::Kind::WrongEcho;
            fault.dataByte = parseUnsigned(argument(2), 0xFFFF);
            if (fault.dataByte == 0)
                return "boot-fault: data bytes count from 1";
            sessionsAt = 3;
        } else if (kind == "no-final") {
            arguments(1, 2);
            fault.kind = BootFault::Kind::NoFinal;
        } else if (kind == "silent") {
            arguments(1, 2);
            fault.kind = BootFault::Kind::Silent;
        } else {
            return "boot-fault: echo K [N], no-final [N], silent [N] or none";
        }
        bootFault = fault;
        bootFaultSessions =
            words.size() > sessionsAt ? parseUnsigned(words[sessionsAt], UINT32_MAX) : 1;
    } else if (command == "image") {
        arguments(0, 0);
        answer += toHex(image) + "\n";
    } else if (command == "quit") {
        arguments(0, 0);
        quitRequested = true;
    } else if (command == "seed") {
        arguments(1, 1);
        // Reseeds only the fault generator; the climate model's random state is left as it is.
        faultRandom.seed(parseUnsigned(words[1], UINT64_MAX));
    } else {
        return "unknown command '" + command + "'";
    }
    return "";
}

// Snapshot of the board for the "state" command. Optional payloads that have not been received
// appear as null.
nlohmann::json Simulator::state() const {
    using nlohmann::json;
    auto optionalHex = [](const std::optional<Bytes>& bytes) -> json {
        return bytes ? json(toHex(*bytes)) : json(nullptr);
    };
    json status = json::object();
    for (size_t i = 0; i < Climate::FLOAT_FIELDS; ++i) {
        status[Climate::fieldNames()[i]] = static_cast<float>(climate.field(i));
    }
    json devices = json::array();
    for (const auto& device : options.devices) {
        devices.push_back({{"type", device.type}, {"address", device.address}});
    }
    const Pairing& pairing = climate.pairing();
    const auto& counts = transmitter.counters();
    const char* faultKinds[] = {"none", "echo", "no-final", "silent"};
    // Maps the bootloader's phase index to a name; indices 1 and 2 are both reported as "size".
    const char* phases[] = {"handshake", "size", "size", "data"};
    // Any speed other than B9600 or B19200 is reported as 0.
    speed_t speed = line->speed();
    return json{
        {"mode", modeName(static_cast<int>(mode))},
        {"version", version},
        {"boots", boots},
        {"clock_ms", boardClockMs()},
        {"gpio", {{"7", gpio.describe(7)}, {"19", gpio.describe(19)}, {"21", gpio.describe(21)}}},
        {"uart", levels.uartCut ? "cut" : "alt5"},
        {"line_speed", speed == B9600    ? 9600
                       : speed == B19200 ? 19200
                                         : 0},
        {"silent", silent},
        {"hold_frames", transmitter.holdsFrames()},
        {"withhold_acks", acksToWithhold},
        {"acks_withheld", acksWithheld},
        {"corrupt_in", corruptIn},
        {"corrupt_out", corruptOut},
        {"drop_in", dropIn},
        {"drop_out", dropOut},
        {"next_seq", transmitter.peekNextSeq()},
        {"queued_frames", transmitter.waitingFrames()},
        {"frames_sent", counts.framesSent},
        {"resends", counts.resends},
        {"frames_acknowledged", counts.acknowledged},
        {"one_shots_sent", counts.oneShotsSent},
        {"acks_received", acksReceived},
        {"stray_acks", strayAcks},
        {"bytes_in", bytesIn},
        {"bytes_out", bytesOut},
        {"bytes_lost", bytesLost},
        {"broken_frames", parser.brokenFrames()},
        {"commands_received", receivedCount},
        {"duplicates", duplicates},
        {"ignored_commands", ignoredCommands},
        {"settings_received", climate.hasSettings()},
        {"settings_timestamp", climate.settingsTimestamp()},
        {"pairing_checksum", climate.pairingChecksum()},
        {"pairing",
         {{"fan", pairing.fan},
          {"light", pairing.light},
          {"hydrosensor", pairing.hydrosensor},
          {"pump1", pairing.pump1},
          {"pump2", pairing.pump2},
          {"pump3", pairing.pump3}}},
        {"discovery", discovery},
        {"devices", devices},
        {"indicators", indicators},
        {"polls_a", pollsA},
        {"polls_b", pollsB},
        {"messages_confirmed", messagesConfirmed},
        {"timer_states", optionalHex(lastTimerStates)},
        {"dose", optionalHex(lastDose)},
        {"programming_mode", optionalHex(lastProgrammingMode)},
        {"programming_channel", optionalHex(lastProgrammingChannel)},
        {"test_lights", optionalHex(lastTestLights)},
        {"test_fan", optionalHex(lastTestFan)},
        {"calibrations", calibrations},
        {"status", status},
        {"bootloader",
         {{"phase", phases[static_cast<int>(bootloader.phase())]},
          {"image_bytes", bootloader.image().size()},
          {"fault", faultKinds[static_cast<int>(bootFault.kind)]},
          {"fault_byte", bootFault.dataByte},
          {"fault_sessions", bootFaultSessions},
          {"uploads_taken", uploadsTaken},
          {"uploads_refused", uploadsRefused}}},
        {"image_size", image.size()},
        {"image_version", imageVersion(image)},
    };
}

}  // namespace vt::boardsim
