/*
 * Checks the climate board's firmware version over a private command link and, when the version
 * differs or no reply comes, flashes the image through the bootloader on the same serial device.
 * check calls runCheck, which runs checkVersionAndUpdate. After a successful upload that recurses
 * into runCheck one level deeper, so the new firmware is queried again, up to maxSuccessfulUploads
 * times. upload resets the board through two GPIO lines, opens the port raw, and sends each byte
 * expecting its echo. stopRequested is set from another thread and tested between steps.
 */
#include "controller/Firmware.h"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <iostream>
#include <iterator>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>
#include <utility>
#include <vector>

#include "controller/gpio.h"
#include "link/BoardProtocol.h"
#include "link/CommandInterface.h"
#include "platform/Platform.h"

namespace vt {

namespace {

// With the default queryPoll of 500 ms, each query waits up to 10 × 500 ms = 5 s, so the board
// gets about 25 s in all to answer.
constexpr int VERSION_QUERIES = 5;
constexpr int LOOKS_PER_QUERY = 10;
constexpr int UPLOAD_ATTEMPTS = 3;
constexpr int RESET_PIN_A = 7;
constexpr int RESET_PIN_B = 21;
// The size travels as a big-endian u16; a larger image cannot be described to the bootloader.
constexpr size_t MAX_IMAGE_SIZE = 0xFFFF;
// Sent before the size, and expected back byte for byte after the image as the bootloader's
// confirmation.
constexpr char HANDSHAKE[] = "_QZR";

std::string readRequiredVersion(const std::string& file) {
    std::ifstream in(file, std::ios::binary);
    // A missing file fails the parse below with the JSON library's own error.
    nlohmann::json document = nlohmann::json::parse(in);
    return document.at("version").get<std::string>();
}

// One byte from the port within its read timeout; false when none came.
bool readByte(int fd, uint8_t& byte) {
    // With VMIN 0 and VTIME 10 set by upload, read returns 0 after about one second without data.
    // An interrupted read is retried; a timeout or any other error reports false.
    for (;;) {
        ssize_t got = ::read(fd, &byte, 1);
        if (got == 1)
            return true;
        if (got < 0 && errno == EINTR)
            continue;
        return false;
    }
}

// Retries only when a signal interrupts the write; any other failure reports false.
bool writeByte(int fd, uint8_t byte) {
    for (;;) {
        ssize_t put = ::write(fd, &byte, 1);
        if (put == 1)
            return true;
        if (put < 0 && errno == EINTR)
            continue;
        return false;
    }
}

}  // namespace

FirmwareException::FirmwareException(const std::string& message) : message(message) {}

FirmwareException::~FirmwareException() = default;

const char* FirmwareException::what() const noexcept {
    return message.c_str();
}

Firmware::Firmware() : Firmware(FirmwareOptions{}) {}

Firmware::Firmware(FirmwareOptions options) : options(std::move(options)) {}

void Firmware::check() {
    runCheck(0);
}

void Firmware::requestStop() {
    stopRequested = true;
}

void Firmware::runCheck(int uploadsBefore) {
    // The link thread opens the controller's own link after the check whatever happened here,
    // so nothing may escape: errors outside the upload attempts end the check like a failed
    // attempt.
    try {
        checkVersionAndUpdate(uploadsBefore);
    } catch (const std::exception& error) {
        std::cout << error.what() << std::endl;
    } catch (const char* text) {
        std::cout << text << std::endl;
    } catch (...) {
        std::cout << "Firmware check failed" << std::endl;
    }
    // Runs on every way out, including after nested checks, so no upload port stays open when the
    // check ends.
    closePort();
    uploading = false;
}

void Firmware::checkVersionAndUpdate(int uploadsBefore) {
    // Declared before the link, so that they outlive its reader thread.
    std::atomic<bool> received{false};
    std::mutex versionLock;
    std::string version;
    std::string required;
    CommandInterface link(options.device, options.resendPeriod);
    // Cleared on every way out, before the link's reader thread is stopped.
    struct ClearOnExit {
        std::atomic<bool>& flag;
        ~ClearOnExit() { flag = false; }
    } clearUploading{uploading};

    required = readRequiredVersion(options.versionFile);

    // The handler runs on the link's reader thread. The string is written under versionLock before
    // received is set, so code that sees received finds the whole reply.
    link.registerHandler(CMD_FIRMWARE_VERSION, [&](const uint8_t* payload, uint16_t length) {
        {
            std::lock_guard<std::mutex> guard(versionLock);
            version.assign(reinterpret_cast<const char*>(payload), length);
        }
        received = true;
    });

    link.open();
    for (int query = 0; query < VERSION_QUERIES && !received && !stopRequested; ++query) {
        std::cout << "Checking firmware version" << std::endl;
        link.send(CMD_FIRMWARE_VERSION, nullptr, 0);
        for (int look = 0; look < LOOKS_PER_QUERY && !received && !stopRequested; ++look)
            std::this_thread::sleep_for(options.queryPoll);
    }
    // Closed before any upload, so that the upload can open the same device for itself.
    link.close();
    if (stopRequested) {
        std::cout << "Firmware check stopped" << std::endl;
        return;
    }

    // A board that never answers is still flashed, which lets an interrupted flash be repaired.
    if (!received) {
        std::cout << "Failed to get firmware version" << std::endl;
    } else {
        std::string reported;
        {
            std::lock_guard<std::mutex> guard(versionLock);
            reported = version;
        }
        std::cout << "Firmware version: " << reported << std::endl;
        std::cout << "Required version: " << required << std::endl;
        if (reported == required) {
            std::cout << "Firmware up to date" << std::endl;
            return;
        }
        std::cout << "Firmware outdated, update required" << std::endl;
    }

    // A board that reports another version after every successful upload would otherwise be
    // flashed again and again.
    if (uploadsBefore >= options.maxSuccessfulUploads) {
        std::cout << "Firmware still not up to date after " << uploadsBefore
                  << " updates - giving up" << std::endl;
        return;
    }

    // Only FirmwareException is retried; any other exception leaves this loop and ends the check
    // in runCheck.
    for (int attempt = 1; attempt <= UPLOAD_ATTEMPTS; ++attempt) {
        if (stopRequested) {
            std::cout << "Firmware check stopped" << std::endl;
            return;
        }
        std::cout << "Starting firmware update" << std::endl;
        try {
            upload();
        } catch (const FirmwareException& error) {
            std::cout << error.what() << std::endl;
            if (stopRequested) {
                std::cout << "Firmware check stopped" << std::endl;
                return;
            }
            if (attempt < UPLOAD_ATTEMPTS) {
                std::cout << "Update failed - retrying..." << std::endl;
                continue;
            }
            std::cout << "Update failed after " << attempt << " tries - rebooting..." << std::endl;
            return;
        }
        // A successful upload is verified by a full new check one level deeper, which can upload
        // again if the version still differs.
        runCheck(uploadsBefore + 1);
        return;
    }
}

void Firmware::upload() {
    std::cout << "Reading firmware file..." << std::endl;
    std::vector<uint8_t> image;
    {
        std::ifstream in(platform::path(options.image), std::ios::binary);
        if (!in)
            throw FirmwareException("Could not open firmware file");
        image.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        // bad() catches a read error after opening. An empty file passes and sends a size of 0
        // with no data bytes.
        if (in.bad())
            throw FirmwareException("Could not open firmware file");
    }
    const size_t size = image.size();
    // Sending only the low 16 bits of the size would flash a truncated image.
    if (size > MAX_IMAGE_SIZE)
        throw FirmwareException("Firmware image too large: " + std::to_string(size) + " bytes");

    // Set only after the image has been read and sized, so a missing or oversized file never shows
    // as an upload.
    uploading = true;

    std::cout << "Initializing AVR..." << std::endl;
    resetIntoBootloader();
    if (stopRequested)
        throw FirmwareException("Firmware upload stopped");

    std::cout << "Opening serial port for upload..." << std::endl;
    closePort();
    port = ::open(platform::path(options.device).c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    termios tty{};
    if (port < 0 || ::tcgetattr(port, &tty) != 0) {
        closePort();
        throw FirmwareException("Error from tcgetattr");
    }
    // Raw 8N1 at 19200 baud, with no hardware or software flow control and no line translation, so
    // each byte reaches the bootloader unaltered. VTIME 10 with VMIN 0 gives each read a
    // one-second timeout.
    tty.c_cflag &= ~static_cast<tcflag_t>(PARENB | CSTOPB | CRTSCTS);
    tty.c_cflag |= CS8 | CREAD | CLOCAL;
    tty.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY | IGNBRK | BRKINT | PARMRK | ISTRIP |
                                          INLCR | IGNCR | ICRNL);
    tty.c_oflag &= ~static_cast<tcflag_t>(OPOST | ONLCR);
    tty.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | ECHOE | ECHONL | ISIG);
    tty.c_cc[VTIME] = 10;
    tty.c_cc[VMIN] = 0;
    ::cfsetispeed(&tty, B19200);
    ::cfsetospeed(&tty, B19200);
    if (::tcsetattr(port, TCSANOW, &tty) != 0) {
        closePort();
        throw FirmwareException("Error from tcsetattr");
    }

    for (const char* c = HANDSHAKE; *c != '\0'; ++c)
        sendUnlessStopped(static_cast<uint8_t>(*c));
    // High byte first: a 1000-byte image sends 0x03 and then 0xE8.
    sendUnlessStopped(static_cast<uint8_t>((size >> 8) & 0xFF));
    sendUnlessStopped(static_cast<uint8_t>(size & 0xFF));
    std::cout << "Firmware size confirmed" << std::endl;

    // Example: a 1000-byte image gives step 50, so 5% prints after byte 51, 10% after byte 101,
    // and so on.
    const size_t step = size / 20;
    size_t mark = step;
    int figure = 5;
    size_t count = 0;
    for (uint8_t byte : image) {
        sendUnlessStopped(byte);
        ++count;
        // Updated after every echoed byte, so it reaches 100 only when the last data byte is
        // confirmed.
        progress = static_cast<float>(count) / static_cast<float>(size) * 100.0f;
        if (count > mark) {
            std::cout << "Uploading... " << figure << "%" << std::endl;
            figure += 5;
            mark += step;
        }
    }

    std::cout << "Sending firmware OK" << std::endl;
    std::cout << "Checking..." << std::endl;
    // After the data, the bootloader must send the handshake back, each byte within the read
    // timeout; any other answer fails the attempt.
    for (const char* c = HANDSHAKE; *c != '\0'; ++c) {
        uint8_t answer = 0;
        if (!readByte(port, answer) || answer != static_cast<uint8_t>(*c)) {
            closePort();
            throw FirmwareException("Check failed");
        }
    }
    closePort();
    std::cout << "Firmware update succeeded!" << std::endl;
}

void Firmware::resetIntoBootloader() {
    // A line left exported would make every later reset fail at its export.
    std::vector<int> exported;
    try {
        // A pin is recorded only after its export succeeds, so the catch unexports exactly the
        // lines this call exported.
        for (int pin : {RESET_PIN_A, RESET_PIN_B}) {
            gpio::exportPin(pin);
            exported.push_back(pin);
        }
        gpio::setDirection(RESET_PIN_A, "out");
        gpio::setDirection(RESET_PIN_B, "out");
        // Both lines low holds the board in reset; A is raised after one pause, B after a second.
        gpio::setValue(RESET_PIN_A, 0);
        gpio::setValue(RESET_PIN_B, 0);
        std::this_thread::sleep_for(options.resetPause);
        gpio::setValue(RESET_PIN_A, 1);
        std::this_thread::sleep_for(options.resetPause);
        gpio::setValue(RESET_PIN_B, 1);
        // Removing each pin only after its unexport succeeds keeps the catch from unexporting any
        // line twice.
        while (!exported.empty()) {
            gpio::unexportPin(exported.front());
            exported.erase(exported.begin());
        }
    } catch (...) {
        for (int pin : exported) {
            try {
                gpio::unexportPin(pin);
            } catch (...) {
                // Nothing more can be done for this line; the original error tells what failed.
            }
        }
        throw;
    }
}

void Firmware::sendUnlessStopped(uint8_t byte) {
    if (stopRequested) {
        closePort();
        throw FirmwareException("Firmware upload stopped");
    }
    sendConfirmedByte(byte);
}

void Firmware::sendConfirmedByte(uint8_t byte) {
    uint8_t echo = 0;
    // Short-circuit order: a closed port fails before any write, and a missing echo after the read
    // timeout fails the same way as a wrong one.
    if (port < 0 || !writeByte(port, byte) || !readByte(port, echo) || echo != byte) {
        closePort();
        throw FirmwareException("Send failed - byte not confirmed");
    }
}

// Can be called repeatedly: it closes only a valid descriptor and always leaves port at -1.
void Firmware::closePort() {
    if (port >= 0)
        ::close(port);
    port = -1;
}

}  // namespace vt
