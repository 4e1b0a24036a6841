#include "api/UpdateUpload.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <optional>
#include <utility>

#include "api/MultipartReader.h"
#include "platform/Platform.h"
#include "platform/PrintableText.h"

namespace vt {

// The file parts of one upload, written to the image file as they arrive.
class UpdateUpload::Transfer {
public:
    explicit Transfer(const Updater& updater) : updater(updater) {}

    // An image whose part did not end at its delimiter must not stay for a later update.
    ~Transfer() {
        if (image.is_open()) {
            image.close();
            std::remove(imagePath.c_str());
        }
    }

    Transfer(const Transfer&) = delete;
    Transfer& operator=(const Transfer&) = delete;

    MultipartReader::Handlers handlers() {
        return {[this](const std::string& filename) { return partBegin(filename); },
                [this](const char* data, size_t size) { return partData(data, size); },
                [this]() { return partEnd(); }};
    }

    // A later file part arrived while the update of an earlier one still ran.
    bool refused() const { return refusedPart; }
    // Why a file part could not be stored; empty when every one was.
    const std::string& storeFailure() const { return failure; }

private:
    bool partBegin(const std::string& filename) {
        std::cout << "GOT FILE:" << platform::printableText(filename, platform::PRINTED_NAME_BYTES)
                  << std::endl;
        if (filename.empty())
            return true;
        // The running update reads the image: a later file part of this body must not
        // overwrite it.
        if (updateStarted && updater.running()) {
            refusedPart = true;
            return false;
        }
        image.open(imagePath, std::ios::binary | std::ios::trunc);
        if (image.is_open())
            image.clear();
        else
            noteFailure("cannot open " + std::string(IMAGE));
        return true;
    }

    bool partData(const char* data, size_t size) {
        if (image.is_open())
            image.write(data, static_cast<std::streamsize>(size));
        return true;
    }

    bool partEnd() {
        const std::streamoff position = image.is_open() ? std::streamoff(image.tellp()) : 0;
        std::cout << "RECEIVED " << (position < 0 ? 0 : position) / 1048576 << " MB" << std::endl;
        if (!image.is_open())
            return true;
        image.close();
        // A short write (a full disk) leaves an image that no update may take.
        if (image.fail()) {
            noteFailure("cannot write " + std::string(IMAGE));
            std::remove(imagePath.c_str());
            return true;
        }
        updateStarted = updater.start(IMAGE) || updateStarted;
        return true;
    }

    void noteFailure(const std::string& what) {
        if (failure.empty())
            failure = what + " (" + std::strerror(errno) + ")";
    }

    const Updater& updater;
    std::string failure;
    const std::string imagePath = platform::path(IMAGE);
    std::ofstream image;
    bool updateStarted = false;
    bool refusedPart = false;
};

UpdateUpload::UpdateUpload(Updater updater) : updater(std::move(updater)) {}

int UpdateUpload::receive(const std::string& contentType, const BodyReader& readBody,
                          std::string* storeFailure) {
    if (contentType.rfind("multipart/form-data", 0) != 0)
        return NOT_MULTIPART;
    const std::optional<std::string> boundary = MultipartReader::boundaryOf(contentType);
    if (!boundary)
        return MALFORMED;

    bool idle = false;
    if (!receiving.compare_exchange_strong(idle, true))
        return BUSY;
    struct Release {
        std::atomic<bool>& flag;
        ~Release() { flag = false; }
    } release{receiving};
    if (updater.running())
        return BUSY;

    Transfer transfer(updater);
    MultipartReader reader(*boundary, transfer.handlers());
    size_t received = 0;
    readBody([&reader, &received](const char* data, size_t size) {
        received += size;
        return received <= MAX_BODY_SIZE && reader.feed(data, size);
    });
    if (received > MAX_BODY_SIZE)
        return TOO_LARGE;
    if (transfer.refused())
        return BUSY;
    if (!reader.complete())
        return MALFORMED;
    if (transfer.storeFailure().empty())
        return RECEIVED;
    if (storeFailure != nullptr)
        *storeFailure = transfer.storeFailure();
    return NOT_STORED;
}

}  // namespace vt
