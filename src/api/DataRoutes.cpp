// The sensor history, the software update with its upload and progress, reboot, factory reset,
// the diagnostics export and the webcam picture.

#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "api/Api.h"
#include "api/JsonAnswer.h"
#include "controller/JsonNumbers.h"
#include "controller/VeltranoController.h"
#include "platform/CommandRunner.h"
#include "platform/FileContent.h"
#include "platform/Platform.h"
#include "platform/PrivateDirectory.h"
#include "records/Datastorage.h"
#include "system/System.h"

namespace vt {
namespace {

constexpr char EXPORT_DIR[] = "/tmp/diagnostics";
constexpr char EXPORT_CSV_DIR[] = "/tmp/diagnostics/data/csvs";
constexpr char EXPORT_ARCHIVE[] = "/tmp/diagnostics/export.tar";

// Reads the raw bytes of a multipart upload. The library hands a content reader the raw body
// only when the request does not declare itself multipart: otherwise it runs the body through
// its own multipart parser even for the raw reader (and, with no part callbacks, fails). The
// request is the server's own object, lent to the handler as const; the type has been read
// before it is taken away.
bool readRawBody(const httplib::Request& request, const httplib::ContentReader& reader,
                 const UpdateUpload::Sink& sink) {
    const_cast<httplib::Request&>(request).headers.erase("Content-Type");
    return reader([&sink](const char* data, size_t size) { return sink(data, size); });
}

// /tmp/diagnostics/data/csvs in a fresh private /tmp/diagnostics: why not, or nothing.
std::optional<std::string> preparedExportFolder() {
    if (auto refused = platform::makeFreshPrivateDirectory(platform::path(EXPORT_DIR)))
        return platform::withoutRoot(*refused);
    std::error_code error;
    std::filesystem::create_directories(platform::path(EXPORT_CSV_DIR), error);
    if (error)
        return std::string("cannot create ") + EXPORT_CSV_DIR + " (" + error.message() + ")";
    return std::nullopt;
}

std::string readWholeFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return "";
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

void Api::getData(const httplib::Request& request, httplib::Response& response) {
    const uint64_t from = decimalFromText(request.get_param_value("from"));
    const uint64_t to = decimalFromText(request.get_param_value("to"));
    const uint64_t interval = decimalFromText(request.get_param_value("interval"));
    std::cout << "received request from:" << from << " to:" << to << std::endl;
    response.set_content(datastorage.read(from, to, static_cast<uint32_t>(interval)), "text/plain");
}

void Api::getVersionUpdate(const httplib::Request&, httplib::Response& response) {
    // After a restart the web page waits here until the board is linked or its firmware is
    // being flashed; a board that never answers must not hold the worker for good.
    const auto deadline = std::chrono::steady_clock::now() + options.updateWait;
    while (!controller.isLinkUp() && !controller.firmwareUploading() &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(options.updatePoll);
    }
    if (controller.firmwareUploading()) {
        answerJson(response, {{"progress", widenedFloat(controller.firmwareProgress())},
                              {"state", "finalizing"}});
        return;
    }
    const UpdateStatus status = system.getUpdateStatus();
    answerJson(response, {{"progress", status.progress}, {"state", status.state}});
}

void Api::postVersionUpdate(const httplib::Request& request, httplib::Response& response,
                            const httplib::ContentReader& reader) {
    const std::string type = request.get_header_value("Content-Type");
    std::string storeFailure;
    const int status = upload.receive(
        type, [&](const UpdateUpload::Sink& sink) { return readRawBody(request, reader, sink); },
        &storeFailure);
    if (status == UpdateUpload::RECEIVED)
        return;
    response.status = status;
    if (status == UpdateUpload::NOT_STORED)
        answerJson(response, {{"error", "Could not store the update image: " + storeFailure}});
    // A body refused before or while it was read must not be taken for the next request.
    response.set_header("Connection", "close");
}

void Api::postReboot(const httplib::Request&, httplib::Response& response) {
    system.reboot();
    answerEmptyObject(response);
}

void Api::postReset(const httplib::Request&, httplib::Response& response) {
    system.factoryReset();
    answerEmptyObject(response);
}

void Api::getExport(const httplib::Request&, httplib::Response& response) {
    std::string archive;
    {
        std::lock_guard<std::mutex> guard(exportLock);
        // The folder lies in /tmp, where anyone may write: it is made anew for each export, so
        // that no file or link planted there gets into the archive or receives its files.
        if (auto refused = preparedExportFolder()) {
            std::cout << "EXPORT REFUSED: " << *refused << std::endl;
            response.status = 500;
            answerJson(response, {{"error", "Could not prepare the diagnostics: " + *refused}});
            return;
        }
        datastorage.copyLastWeek(EXPORT_CSV_DIR);
        platform::runCommand("sh res/scripts/export.sh " + platform::shellPath(EXPORT_DIR));
        archive = readWholeFile(platform::path(EXPORT_ARCHIVE));
    }
    response.set_header("Content-Disposition", "attachment; filename=\"vtc-diagnostics.tar\"");
    response.set_content(archive, "application/x-tar");
}

void Api::getWebcam(const httplib::Request&, httplib::Response& response) {
    // Read straight into the answer: set_content would copy the picture once more. A missing
    // picture is answered empty.
    platform::readFileInto(platform::path("/webcam/webcam.jpg"), response.body);
    std::cout << "WEBCAM" << response.body.size() << std::endl;
    response.set_header("Content-Type", "image/jpeg");
}

}  // namespace vt
