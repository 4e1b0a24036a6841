#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <string>

namespace vt {

// Receives the software-update image of POST /api/version/update: reads the multipart body as
// it arrives, writes the file part to /tmp/upload/update.swu and starts one update at the end of
// each file part. One upload at a time: while one is being received, or while an update runs,
// another is refused before its body is read.
//
// receive() may be called from any number of request threads at once.
class UpdateUpload {
public:
    // Hands one piece of the request body on; false stops the reading.
    using Sink = std::function<bool(const char* data, size_t size)>;
    // Reads the request body into `sink` piece by piece as it arrives; false when the body could
    // not be read whole or the sink stopped it.
    using BodyReader = std::function<bool(const Sink& sink)>;

    // What the upload needs of the software update.
    struct Updater {
        // True while an update runs.
        std::function<bool()> running;
        // Starts the update of the image at a device path; false when it was refused.
        std::function<bool(const std::string& image)> start;
    };

    static constexpr const char* IMAGE = "/tmp/upload/update.swu";
    // The largest body taken, however it is framed (a chunked body declares no length).
    static constexpr size_t MAX_BODY_SIZE = 536870912;

    // Answers of receive(), as HTTP statuses.
    static constexpr int RECEIVED = 200;
    static constexpr int MALFORMED = 400;  // no usable boundary, or no closing delimiter
    static constexpr int NOT_MULTIPART = 401;
    static constexpr int BUSY = 409;
    static constexpr int TOO_LARGE = 413;   // more than MAX_BODY_SIZE bytes
    static constexpr int NOT_STORED = 500;  // the image could not be written whole (full /tmp)

    explicit UpdateUpload(Updater updater);

    UpdateUpload(const UpdateUpload&) = delete;
    UpdateUpload& operator=(const UpdateUpload&) = delete;

    // Receives one upload whose header "Content-Type" is `contentType` and returns its status.
    // The body is read only when the status can still be RECEIVED. A body that ends before its
    // closing delimiter, or is stopped past MAX_BODY_SIZE, leaves no image of its unfinished
    // file part behind, and starts nothing for it.
    // When it answers NOT_STORED, `storeFailure` (if given) says why, for the grower.
    int receive(const std::string& contentType, const BodyReader& readBody,
                std::string* storeFailure = nullptr);

private:
    class Transfer;

    const Updater updater;
    std::atomic<bool> receiving{false};
};

}  // namespace vt
