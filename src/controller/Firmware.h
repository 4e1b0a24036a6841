#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <string>

namespace vt {

// A failed step of a firmware upload; the check prints its text and tries again.
class FirmwareException : public std::exception {
public:
    explicit FirmwareException(const std::string& message);
    ~FirmwareException() override;
    const char* what() const noexcept override;

private:
    std::string message;
};

// Where the firmware check finds its files and port, and how long it waits. The defaults are the
// device's; tests shorten the waits or point the check at other files.
struct FirmwareOptions {
    // Device path of the board's UART (rooted by the platform seam when opened).
    std::string device = "/dev/ttyS0";
    // Path of the required-version file, relative to the working directory.
    std::string versionFile = "res/fwversion.json";
    // Device path of the firmware image (rooted by the platform seam).
    std::string image = "/qzr/res/firmware.hex";
    // Pause between two looks at the version reply; ten of them make one query's wait.
    std::chrono::milliseconds queryPoll{500};
    // Resend period of the private link used for the version queries.
    std::chrono::milliseconds resendPeriod{1000};
    // Pause between the steps of the reset sequence.
    std::chrono::milliseconds resetPause{100};
    // How many successful uploads one check may follow with another check before it gives up on
    // a board that keeps reporting another version.
    int maxSuccessfulUploads = 3;
};

// Makes sure the climate board runs the firmware this release was built for, and flashes the
// image through the board's bootloader when it does not.
class Firmware {
public:
    Firmware();
    explicit Firmware(FirmwareOptions options);

    // Upload progress in percent (confirmed data bytes / image size * 100); keeps its last value.
    std::atomic<float> progress{0};
    // True from the moment an upload has read its image until the check ends.
    std::atomic<bool> uploading{false};

    // Asks the board for its version and flashes it when it differs from the required one, with
    // up to three attempts. Never throws; returns when the board is up to date, after the update
    // or after the last failed attempt.
    void check();

    // One upload attempt: resets the board into its bootloader and sends the image.
    // Throws FirmwareException on every failure.
    void upload();

    // Writes one byte to the upload port and expects it back; closes the port and throws
    // FirmwareException "Send failed - byte not confirmed" when the echo is missing or differs.
    void sendConfirmedByte(uint8_t byte);

    // Asks a running check to end early (the service is stopping): no further version query
    // and no further upload attempt starts, and an upload under way stops before its next byte
    // (within one echo timeout), so that the service ends within one cycle. An interrupted flash
    // leaves a board that does not answer the version query; the next start's check flashes it
    // again.
    void requestStop();

private:
    // One check, `uploadsBefore` successful uploads deep; catches everything.
    void runCheck(int uploadsBefore);
    void checkVersionAndUpdate(int uploadsBefore);
    void closePort();
    // Holds the board in reset and releases it into its bootloader (GPIO 7, then 21). On a
    // failure the lines it exported are unexported again before the error is thrown on.
    void resetIntoBootloader();
    // sendConfirmedByte, unless a stop was requested: then closes the port and throws
    // FirmwareException "Firmware upload stopped".
    void sendUnlessStopped(uint8_t byte);

    const FirmwareOptions options;
    std::atomic<bool> stopRequested{false};
    // The upload port while an upload runs, -1 otherwise. Used on the checking thread only.
    int port = -1;
};

}  // namespace vt
