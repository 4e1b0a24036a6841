// The sensor history, the update upload with its progress, reboot, reset and the diagnostics
// export through the HTTP API of the running service in the simulated enclosure.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/Platform.h"
#include "records/Datastorage.h"
#include "support/LinkedService.h"
#include "support/Sandbox.h"
#include "support/ServiceProcess.h"

namespace vt {
namespace {

using nlohmann::json;
using platform::shellQuote;

// Stops a test's helper thread and joins it however the test ends.
struct StopAndJoin {
    // Holds references, so it must be declared after both the flag and the thread. Destroyed
    // before them, it sets the flag and joins, and joinable skips the join when the test has
    // already joined.
    std::atomic<bool>& stop;
    std::thread& thread;
    ~StopAndJoin() {
        stop = true;
        if (thread.joinable())
            thread.join();
    }
};

// One upload request written by hand, so that the test decides how the bytes are cut.
class RawUpload {
public:
    // Connects over loopback and sends only the request head, whose Content-Length gives the full
    // body size. The caller then sends the body in whatever pieces the test needs. A failed
    // connect throws.
    RawUpload(int port, const std::string& body,
              const std::string& type = "multipart/form-data; boundary=XyZ") {
        socket = ::socket(AF_INET, SOCK_STREAM, 0);
        // TCP_NODELAY keeps small writes from being held back to be merged with the next ones.
        const int on = 1;
        ::setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(socket, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
            throw std::runtime_error("connect failed");
        // Connection: close makes the service close after answering, which is what lets answer()
        // read to the end of the stream.
        send(
            "POST /api/version/update HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
            "Content-Type: " +
                type + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n",
            4096);
    }
    ~RawUpload() { ::close(socket); }

    // Writes `bytes` in writes of `piece` bytes each.
    void send(const std::string& bytes, size_t piece) {
        // A short write counts as a failure, and MSG_NOSIGNAL turns a closed connection into an
        // error return instead of SIGPIPE. For example, 10 bytes in pieces of 4 go out as 4, 4 and
        // 2.
        for (size_t at = 0; at < bytes.size(); at += piece) {
            const size_t size = std::min(piece, bytes.size() - at);
            if (::send(socket, bytes.data() + at, size, MSG_NOSIGNAL) != ssize_t(size))
                throw std::runtime_error("send failed");
        }
    }
    // The status line and the rest of the answer, read to the end of the connection.
    std::string answer() {
        std::string text;
        char buffer[4096];
        // Reads until the peer closes (recv returns 0) or fails (-1). Either ends the loop with
        // what has arrived so far.
        for (ssize_t got; (got = ::recv(socket, buffer, sizeof buffer, 0)) > 0;)
            text.append(buffer, size_t(got));
        return text;
    }

private:
    int socket = -1;
};

// One form-data part named file, delimited by the XyZ boundary that RawUpload's default content
// type declares. The caller adds the closing --XyZ--.
std::string filePart(const std::string& filename, const std::string& content) {
    return "--XyZ\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" + filename +
           "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + content + "\r\n";
}

std::string randomImage(size_t size) {
    // The fixed seed makes every run upload the same bytes. Each char keeps the low 8 bits of a
    // 32-bit draw.
    std::mt19937 random(5);
    std::string bytes(size, '\0');
    for (char& c : bytes)
        c = static_cast<char>(random());
    return bytes;
}

size_t count(const std::string& text, const std::string& fragment) {
    // Each search starts one past the last match, so overlapping matches count: "aaa" holds "aa"
    // twice.
    size_t found = 0;
    for (size_t at = text.find(fragment); at != std::string::npos; at = text.find(fragment, at + 1))
        ++found;
    return found;
}

TEST(DataRoutes, TheHistoryIsAnsweredAsTextForAnyWindow) {
    test::LinkedService service;
    // A zero-width window still answers 200 as plain text, and the service logs the window it
    // parsed.
    const auto answer = service.get("/api/data?from=0&to=0&interval=1");
    EXPECT_EQ(answer->status, 200);
    EXPECT_EQ(answer->get_header_value("Content-Type"), "text/plain");
    EXPECT_TRUE(service.service().waitForOutput("received request from:0 to:0\n"));
    // The far end of the u64 range and a reversed window answer at once, bounded.
    for (const char* window : {"from=0&to=18446744073709551615&interval=1",
                               "from=18446744073709551615&to=18446744073709551615&interval=2",
                               "from=5000000000000&to=1000&interval=1"}) {
        SCOPED_TRACE(window);
        EXPECT_EQ(service.get(std::string("/api/data?") + window)->status, 200);
    }
    // Without interval, the request fails with 500.
    EXPECT_EQ(service.get("/api/data?from=0&to=0")->status, 500);
}

TEST(DataRoutes, AnUploadInOneByteWritesArrivesWholeAndItsUpdateRunsToTheReboot) {
    test::LinkedService service;
    EXPECT_EQ(service.get("/api/version/update")->body, R"({"progress":0,"state":"idle"})");

    // The web page's view of the update, as the sandbox's update agent streams it, watched from
    // before the upload: the apply step's progress lasts a few seconds only, and on a loaded
    // machine the checks of the stored image below may take longer than that.
    std::vector<json> seen;
    // The watcher stops at the reboot state, on request, or after four minutes. It records a view
    // only when it differs from the last one.
    std::atomic<bool> rebooting{false};
    std::atomic<bool> stopWatching{false};
    std::thread watch([&] {
        const auto end = std::chrono::steady_clock::now() + std::chrono::minutes(4);
        while (!rebooting && !stopWatching && std::chrono::steady_clock::now() < end) {
            const auto answer = service.get("/api/version/update");
            if (answer && answer->status == 200) {
                const json now = json::parse(answer->body);
                if (seen.empty() || seen.back() != now)
                    seen.push_back(now);
                rebooting = now["state"] == "reboot";
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    });
    const StopAndJoin endWatch{stopWatching, watch};

    // 5.5 MiB of random bytes plus a text tail, 5767175 bytes in all. Sent one byte per write, the
    // body reaches the service in millions of separate writes.
    const std::string image = randomImage(5 * 1048576 + 524288) + "\nimage\n";
    {
        const std::string body = filePart("update.swu", image) + "--XyZ--\r\n";
        RawUpload upload(service.sandbox().httpPort(), body);
        upload.send(body, 1);
        const std::string answer = upload.answer();
        // rfind at position 0 checks only for a prefix: the answer must start with the 200 status
        // line and carry an empty body.
        EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << answer;
        EXPECT_NE(answer.find("Content-Length: 0\r\n"), std::string::npos) << answer;
    }
    EXPECT_TRUE(service.service().waitForOutput("GOT FILE:update.swu\n"));
    EXPECT_TRUE(service.service().waitForOutput("RECEIVED 5 MB\n"));
    EXPECT_TRUE(test::readFile(service.sandbox().path("/tmp/upload/update.swu")) == image);

    // Joined here, so seen is read only after the watcher has stopped writing to it.
    watch.join();
    ASSERT_TRUE(rebooting) << json(seen);
    // step only moves forward, so each view's state must be at or after the previous one in this
    // order; a check seen after apply runs step past the end and fails. Within apply, progress
    // must never drop and must rise above 0 at least once.
    std::vector<std::string> order{"idle", "check", "apply", "reboot"};
    size_t step = 0;
    uint32_t lastProgress = 0;
    bool appliedWithProgress = false;
    for (const json& view : seen) {
        while (step < order.size() && order[step] != view["state"])
            ++step;
        ASSERT_LT(step, order.size()) << json(seen);
        if (view["state"] == "apply") {
            EXPECT_GE(view["progress"].get<uint32_t>(), lastProgress);
            lastProgress = view["progress"];
            appliedWithProgress = appliedWithProgress || lastProgress > 0;
        }
    }
    EXPECT_TRUE(appliedWithProgress) << json(seen);
    EXPECT_TRUE(test::waitUntil([&] { return count(service.sandbox().toolsLog(), "reboot") > 0; },
                                test::PATIENT_WAIT_MS));
    EXPECT_EQ(count(service.sandbox().toolsLog(), "swupdate.sh check"), 1u);
}

TEST(DataRoutes, OfTwoConcurrentUploadsOneIsRefusedAndAnUploadThatIsNoMultipartIs401) {
    test::LinkedService service;
    const std::string image = "first image\n";
    const std::string body = filePart("first.swu", image) + "--XyZ--\r\n";
    RawUpload first(service.sandbox().httpPort(), body);
    // The opening delimiter split across two writes, and the first held open mid-part.
    first.send(body.substr(0, 3), 3);
    first.send(body.substr(3, body.size() - 15), 4096);
    ASSERT_TRUE(service.service().waitForOutput("GOT FILE:first.swu"));

    // The second upload, sent through the library client, is refused with 409 while the first is
    // in progress, and its file is never logged.
    httplib::UploadFormDataItems second{{"file", "second image", "second.swu", ""}};
    const auto refused = service.client()->Post("/api/version/update", second);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 409);

    // The held-back 12 bytes finish the content and close the form, and only the first image is
    // stored.
    first.send(body.substr(body.size() - 12), 4096);
    EXPECT_EQ(first.answer().rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
    EXPECT_EQ(test::readFile(service.sandbox().path("/tmp/upload/update.swu")), image);
    EXPECT_FALSE(service.service().output().find("GOT FILE:second.swu") != std::string::npos);

    // A JSON body that is not multipart gets 401, and the image check still ran only once, for the
    // first upload.
    const auto notMultipart = service.post("/api/version/update", R"({"file": 1})");
    ASSERT_TRUE(notMultipart);
    EXPECT_EQ(notMultipart->status, 401);
    EXPECT_TRUE(test::waitUntil(
        [&] { return count(service.sandbox().toolsLog(), "swupdate.sh check") == 1; },
        test::PATIENT_WAIT_MS));
}

TEST(DataRoutes, TheExportHoldsTheWeeksHourFilesAndNoSecret) {
    // One history file from an hour ago and one from eight days ago. The export must keep the
    // first and leave out the second.
    const uint64_t now = Datastorage::systemClock();
    const std::string recent = Datastorage::filePath(now - 3600000);
    const std::string old = Datastorage::filePath(now - 8 * 24 * 3600000ull);
    // The sandbox is prepared before the service starts: settings with three secrets, and the two
    // history files at the paths Datastorage gives for their times.
    test::LinkedService service({}, [&](test::ServiceSandbox& box) {
        json settings =
            json::parse(test::readFile(std::string(VT_SOURCE_DIR) + "/res/settings.default.json"));
        settings["email"]["password"] = "SECRET-mail";
        settings["network"]["password"] = "SECRET-wifi";
        settings["telegram"]["token"] = "123456:SECRET-token";
        test::writeFile(box.path("/data/settings.local.json"), settings.dump(2));
        test::writeFile(box.path(recent), "recent,1\n");
        test::writeFile(box.path(old), "old,1\n");
    });
    const auto answer = service.get("/api/export");
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200);
    EXPECT_EQ(answer->get_header_value("Content-Type"), "application/x-tar");
    EXPECT_EQ(answer->get_header_value("Content-Disposition"),
              "attachment; filename=\"vtc-diagnostics.tar\"");
    // SECRET must appear nowhere in the tar bytes, and the export script must have run on the
    // sandbox's diagnostics folder.
    EXPECT_EQ(answer->body.find("SECRET"), std::string::npos);
    EXPECT_NE(service.sandbox().toolsLog().find("export.sh " + service.sandbox().root() +
                                                "/tmp/diagnostics"),
              std::string::npos);

    const std::string unpacked = service.sandbox().path("/unpacked");
    std::filesystem::create_directories(unpacked);
    test::writeFile(unpacked + ".tar", answer->body);
    // The archive is unpacked with the system tar to check it by path. The recent file is in
    // data/csvs and the old one is not, and the settings copy has its secrets emptied but keeps
    // ordinary fields.
    ASSERT_EQ(
        std::system(
            ("tar -xf " + shellQuote(unpacked + ".tar") + " -C " + shellQuote(unpacked)).c_str()),
        0);
    const std::string csvs = unpacked + "/data/csvs/";
    EXPECT_EQ(test::readFile(csvs + std::filesystem::path(recent).filename().string()),
              "recent,1\n");
    EXPECT_FALSE(std::filesystem::exists(csvs + std::filesystem::path(old).filename().string()));
    const json copy = json::parse(test::readFile(unpacked + "/data/settings.json"));
    EXPECT_EQ(copy["email"]["password"], "");
    EXPECT_EQ(copy["telegram"]["token"], "");
    EXPECT_EQ(copy["system"]["name"], "Veltrano");
}

TEST(DataRoutes, RebootAndResetRunBeforeTheyAnswer) {
    test::LinkedService service;
    // Each route runs its tool before it answers, so the tools log already holds the reboot when
    // the answer arrives. Reset also reboots and removes the local settings file.
    const auto reboot = service.post("/api/settings/reboot", "ignored");
    EXPECT_EQ(reboot->status, 200);
    EXPECT_EQ(reboot->body, "{}");
    EXPECT_EQ(count(service.sandbox().toolsLog(), "reboot "), 1u);

    const auto reset = service.post("/api/settings/reset", "");
    EXPECT_EQ(reset->status, 200);
    EXPECT_EQ(reset->body, "{}");
    EXPECT_EQ(count(service.sandbox().toolsLog(), "reboot "), 2u);
    EXPECT_FALSE(std::filesystem::exists(service.sandbox().path("/data/settings.local.json")));
}

}  // namespace
}  // namespace vt
