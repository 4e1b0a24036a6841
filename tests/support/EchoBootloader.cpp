/*
 * A worker thread runs from construction to destruction, polling the GPIO value files and reading
 * the pty one byte at a time. followGpio tracks the reset sequence and, once it completes, opens a
 * numbered session with the fault registered for that number. take then steps through the
 * handshake, the two size bytes and the image data, echoing each byte. The accessors read only the
 * fields behind lock; reset, phase, matched and image belong to the worker alone.
 */
#include "support/EchoBootloader.h"

#include <chrono>
#include <fstream>
#include <utility>

namespace vt::test {

namespace {
constexpr char HANDSHAKE[] = "_QZR";
}

EchoBootloader::EchoBootloader(const PtyPair& pty, std::string gpioDir)
    : pty(pty), gpioDir(std::move(gpioDir)) {
    // The thread starts last in the constructor, after pty and gpioDir are set. It stops at its
    // next loop check, roughly one read timeout after running turns false.
    worker = std::thread([this] { run(); });
}

EchoBootloader::~EchoBootloader() {
    running = false;
    worker.join();
}

void EchoBootloader::fault(size_t session, Fault fault) {
    std::lock_guard<std::mutex> guard(lock);
    faults[session] = fault;
}

size_t EchoBootloader::resets() const {
    std::lock_guard<std::mutex> guard(lock);
    return sessions;
}

std::vector<Bytes> EchoBootloader::images() const {
    std::lock_guard<std::mutex> guard(lock);
    return taken;
}

unsigned EchoBootloader::handshakeSpeed() const {
    std::lock_guard<std::mutex> guard(lock);
    return speed;
}

size_t EchoBootloader::announcedSize() const {
    std::lock_guard<std::mutex> guard(lock);
    return size;
}

char EchoBootloader::level(int pin) const {
    std::ifstream in(gpioDir + "/gpio" + std::to_string(pin) + "/value");
    // A missing or empty file leaves '?', which never forms part of the reset sequence.
    char c = '?';
    in.get(c);
    return c;
}

void EchoBootloader::followGpio() {
    const char seven = level(7);
    const char twentyOne = level(21);
    if (seven == '0' && twentyOne == '0') {
        reset = Reset::Held;
    } else if (seven == '1' && twentyOne == '0') {
        // Repeated polls in this state keep SevenReleased. Reaching this state from anything but
        // Held breaks the sequence.
        if (reset != Reset::SevenReleased)
            reset = reset == Reset::Held ? Reset::SevenReleased : Reset::None;
    } else if (seven == '1' && twentyOne == '1') {
        // A session starts only after Held, then 7 released, then 21 released. Numbering starts at
        // 1, matching the numbers given to fault().
        if (reset == Reset::SevenReleased) {
            std::lock_guard<std::mutex> guard(lock);
            ++sessions;
            auto found = faults.find(sessions);
            current = found == faults.end() ? Fault{} : found->second;
            phase = Phase::Handshake;
            matched = 0;
            image.clear();
        }
        reset = Reset::None;
    } else {
        // 21 released first, or a line in another state: not the bootloader's sequence.
        reset = Reset::None;
    }
}

void EchoBootloader::run() {
    while (running) {
        followGpio();
        Bytes got = pty.read(1, std::chrono::milliseconds(1));
        if (got.empty())
            continue;
        // The service releases the reset before it sends: a byte may arrive before the poll
        // above saw the release.
        followGpio();
        take(got[0]);
    }
}

void EchoBootloader::take(uint8_t byte) {
    if (phase == Phase::Idle || current.kind == Fault::Kind::Silent)
        return;
    uint8_t echo = byte;
    switch (phase) {
        case Phase::Handshake:
            if (matched == 0) {
                std::lock_guard<std::mutex> guard(lock);
                speed = pty.lineSpeed();
            }
            if (byte == static_cast<uint8_t>(HANDSHAKE[matched]))
                ++matched;
            else
                matched = byte == '_' ? 1 : 0;
            if (matched == 4)
                phase = Phase::SizeHigh;
            break;
        case Phase::SizeHigh: {
            std::lock_guard<std::mutex> guard(lock);
            // The size is big-endian: the bytes 0x01 then 0x2C announce 300.
            size = static_cast<size_t>(byte) << 8;
            phase = Phase::SizeLow;
            break;
        }
        case Phase::SizeLow: {
            std::lock_guard<std::mutex> guard(lock);
            size |= byte;
            phase = Phase::Data;
            break;
        }
        case Phase::Data:
            image.push_back(byte);
            // dataByte is 1-based and is compared with the image size after the push. The wrong
            // echo ends the session.
            if (current.kind == Fault::Kind::WrongEcho && image.size() == current.dataByte) {
                echo = static_cast<uint8_t>(byte ^ 0xFF);
                phase = Phase::Idle;
            }
            break;
        case Phase::Idle:
            return;
    }
    pty.write({echo});

    std::lock_guard<std::mutex> guard(lock);
    // This test also runs right after the low size byte, so a size of 0 completes the session with
    // an empty image.
    if (phase == Phase::Data && image.size() == size) {
        phase = Phase::Idle;
        // NoFinal still echoes every byte and ends the session, but sends no closing handshake and
        // records no image.
        if (current.kind != Fault::Kind::NoFinal) {
            pty.write(bytesOf(HANDSHAKE));
            taken.push_back(image);
        }
    }
}

}  // namespace vt::test
