/*
 * Simulates the board's bootloader one byte at a time, and builds the firmware images it accepts.
 * begin() installs the session's fault and resets matching. feed() then moves through Handshake,
 * SizeHigh, SizeLow and Data, echoing each byte unless the fault is Silent. On completion feed()
 * either sends the final handshake or refuses, and returns to Handshake either way. makeImage
 * writes the VERSION line that imageVersion looks for.
 */
#include "board/Bootloader.h"

#include <cstdio>
#include <stdexcept>

namespace vt::boardsim {
namespace {

constexpr char HANDSHAKE[] = "_QZR";
constexpr size_t HANDSHAKE_SIZE = 4;

}  // namespace

void Bootloader::begin(BootFault sessionFault) {
    fault = sessionFault;
    state = Phase::Handshake;
    matched = 0;
    size = 0;
    received.clear();
}

Bootloader::Outcome Bootloader::feed(uint8_t byte, Bytes& out) {
    uint8_t echo = byte;
    Outcome outcome = Outcome::Pending;
    switch (state) {
        case Phase::Handshake:
            if (byte == static_cast<uint8_t>(HANDSHAKE[matched])) {
                ++matched;
            } else {
                // A mismatch restarts matching, counting the byte as a first match if it is "_".
                // With "_Q_QZR", the second "_" sets matched to 1 and "QZR" then completes the
                // handshake.
                matched = byte == static_cast<uint8_t>(HANDSHAKE[0]) ? 1 : 0;
            }
            if (matched == HANDSHAKE_SIZE)
                state = Phase::SizeHigh;
            break;
        case Phase::SizeHigh:
            size = static_cast<size_t>(byte) << 8;
            state = Phase::SizeLow;
            break;
        case Phase::SizeLow:
            size |= byte;
            received.clear();
            state = Phase::Data;
            break;
        case Phase::Data:
            received.push_back(byte);
            // dataByte is 1-based because the size is checked after the push: dataByte 1 corrupts
            // the echo of the first image byte.
            if (fault.kind == BootFault::Kind::WrongEcho && received.size() == fault.dataByte) {
                echo = static_cast<uint8_t>(byte ^ 0xFF);
            }
            break;
    }
    if (fault.kind != BootFault::Kind::Silent)
        out.push_back(echo);

    bool complete =
        (state == Phase::Data && received.size() == size) || (state == Phase::Data && size == 0);
    if (complete) {
        if (fault.kind == BootFault::Kind::NoFinal || fault.kind == BootFault::Kind::Silent) {
            outcome = Outcome::Refused;
        } else {
            out.insert(out.end(), HANDSHAKE, HANDSHAKE + HANDSHAKE_SIZE);
            outcome = Outcome::Taken;
        }
        // received is kept, so image() still holds this session's bytes until the next SizeLow
        // byte clears it.
        state = Phase::Handshake;
        matched = 0;
    }
    return outcome;
}

std::string imageVersion(const Bytes& image) {
    static const std::string key = "VERSION=";
    size_t lineStart = 0;
    while (lineStart < image.size()) {
        size_t lineEnd = lineStart;
        while (lineEnd < image.size() && image[lineEnd] != '\n')
            ++lineEnd;
        std::string line(image.begin() + static_cast<std::ptrdiff_t>(lineStart),
                         image.begin() + static_cast<std::ptrdiff_t>(lineEnd));
        // A line shorter than the key compares unequal, so only lines that start with the whole
        // key match.
        if (line.compare(0, key.size(), key) == 0) {
            std::string version = line.substr(key.size());
            if (!version.empty() && version.back() == '\r')
                version.pop_back();
            return version;
        }
        lineStart = lineEnd + 1;
    }
    return "";
}

Bytes makeImage(const std::string& version, size_t size) {
    std::string text = "VERSION=" + version + "\n";
    static const std::string endRecord = ":00000001FF\n";
    if (version.find('\n') != std::string::npos) {
        throw std::invalid_argument("a version text cannot hold a line break");
    }
    if (size < text.size() + endRecord.size()) {
        throw std::invalid_argument("an image of " + std::to_string(size) +
                                    " bytes cannot hold its version line and end record");
    }
    if (size > 0xFFFF) {
        throw std::invalid_argument(
            "an image larger than 65535 bytes does not fit the "
            "bootloader's 16-bit size field");
    }
    // Data records ":LLAAAA00<data>CC\n" of 16 bytes, deterministic contents.
    auto record = [](size_t count, unsigned address, uint8_t seed) {
        char field[16];
        std::string line;
        // The checksum is the two's complement of the byte sum of the count, both address bytes
        // and the data. Record type 00 adds nothing.
        unsigned sum = static_cast<unsigned>(count) + (address >> 8) + (address & 0xFF);
        std::snprintf(field, sizeof field, ":%02X%04X00", static_cast<unsigned>(count),
                      address & 0xFFFF);
        line += field;
        for (size_t i = 0; i < count; ++i) {
            unsigned byte = (seed * 31u + static_cast<unsigned>(i) * 7u + address) & 0xFF;
            sum += byte;
            std::snprintf(field, sizeof field, "%02X", byte);
            line += field;
        }
        std::snprintf(field, sizeof field, "%02X\n", (0x100 - (sum & 0xFF)) & 0xFF);
        line += field;
        return line;
    };
    constexpr size_t FULL_RECORD = 12 + 2 * 16;
    unsigned address = 0;
    uint8_t seed = 1;
    while (size - text.size() - endRecord.size() >= FULL_RECORD) {
        text += record(16, address, seed++);
        address += 16;
    }
    size_t rest = size - text.size() - endRecord.size();
    if (rest >= 12) {
        // With version "1.4.2" and size 100, the version line takes 14 and the end record 12,
        // leaving 74. That gives one 44-character record, then a 9-byte record of 30 characters.
        // Any leftover (an odd one, or under 12) becomes line breaks.
        text += record((rest - 12) / 2, address, seed);
        rest = size - text.size() - endRecord.size();
    }
    text.append(rest, '\n');
    text += endRecord;
    return Bytes(text.begin(), text.end());
}

}  // namespace vt::boardsim
