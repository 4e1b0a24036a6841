// The service as a whole process: start-up banner, static files and redirects, the webcam
// picture, and the orderly shutdown on SIGTERM and SIGINT.

#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <sstream>

#include "support/Sandbox.h"
#include "support/ServiceProcess.h"

namespace vt {
namespace {

using test::ChildProcess;
using test::ServiceSandbox;

// Splits on '\n' with getline, which drops each newline and gives no empty last entry after a
// trailing newline, so a banner line's size is its visible width alone.
std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream stream(text);
    std::string line;
    while (std::getline(stream, line))
        lines.push_back(line);
    return lines;
}

// True once any HTTP response comes back for /index.html, whatever its status; an httplib result
// converts to false when no connection or answer was had.
bool serving(int port) {
    httplib::Client client("127.0.0.1", port);
    return static_cast<bool>(client.Get("/index.html"));
}

TEST(ServiceLifecycle, ServesAndShutsDownOnSigterm) {
    ServiceSandbox box;
    auto& service = box.start();
    // The banner and the rest of the output are printed on failure, so a start that never serves
    // shows why.
    ASSERT_TRUE(
        box.waitWhileServing([&] { return serving(box.httpPort()); }, test::PATIENT_WAIT_MS))
        << service.output();

    auto lines = linesOf(service.output());
    // The banner is five lines: a border of 47 '#', then '#' + 45 spaces + '#' (1 + 45 + 1 = 47),
    // the message line, and the same two mirrored.
    ASSERT_GE(lines.size(), 5u);
    EXPECT_EQ(lines[0], std::string(47, '#'));
    EXPECT_EQ(lines[1], "#" + std::string(45, ' ') + "#");
    EXPECT_EQ(lines[2], "#  Veltrano controller middlware starting     #");
    EXPECT_EQ(lines[3], lines[1]);
    EXPECT_EQ(lines[4], lines[0]);
    // Every banner line must stay 47 characters wide, so a changed message line has to keep its
    // padding.
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(lines[i].size(), 47u);

    httplib::Client client("127.0.0.1", box.httpPort());
    auto index = client.Get("/");
    ASSERT_TRUE(index);
    EXPECT_EQ(index->status, 200);
    EXPECT_NE(index->body.find("Veltrano"), std::string::npos);

    // An unknown path is answered with a 302 to "/" rather than a 404.
    auto unknown = client.Get("/no/such/page");
    ASSERT_TRUE(unknown);
    EXPECT_EQ(unknown->status, 302);
    EXPECT_EQ(unknown->get_header_value("Location"), "/");

    // Written at start; gone now, so that only the settings' final save can bring it back.
    const std::string localSettings = box.path("/data/settings.local.json");
    // remove returns true only when the file existed, so this also asserts that the start-up wrote
    // it.
    ASSERT_TRUE(std::filesystem::remove(localSettings));

    service.signal(SIGTERM);
    EXPECT_EQ(service.waitExit(), 0) << service.output();
    const std::string output = service.output();
    // SIGTERM is 15; the received line must come before the exit banner.
    auto received = output.find("received signal 15");
    auto exiting = output.find("MIDDLEWARE EXITING");
    EXPECT_NE(received, std::string::npos);
    EXPECT_NE(exiting, std::string::npos);
    EXPECT_LT(received, exiting);
    // The components go in the reverse of their start.
    size_t previous = exiting;
    // Each search starts at the previous match, which checks order; a missing line leaves previous
    // where it was, so the later lines are still checked against the last one found.
    for (const char* joined : {"joined mail worker", "joined network worker", "joined udp worker",
                               "joined api datastorage", "joined system worker",
                               "joined api controller", "joined api messages"}) {
        // find starting at previous accepts a match at the same index; the names are distinct, so
        // each match lies past the one before.
        const size_t at = output.find(joined, previous);
        EXPECT_NE(at, std::string::npos) << joined << " after the previous one\n" << output;
        if (at != std::string::npos)
            previous = at;
    }
    // The event log holds the start entry; the diary is written on the way out.
    auto log = nlohmann::json::parse(test::readFile(box.path("/data/log.json")));
    // The log must hold at least one entry before back() is read.
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.back()["message"], "VTC middleware was started");
    // The diary file is an empty JSON array followed by one newline.
    EXPECT_EQ(test::readFile(box.path("/data/diary.json")), "[]\n");
    // The final settings save on the way out; the settings live under the sandbox's data
    // folder only.
    ASSERT_TRUE(std::filesystem::exists(localSettings)) << output;
    auto saved = nlohmann::json::parse(test::readFile(localSettings));
    // The hwid shows that the exit save wrote the whole settings, not an empty object.
    EXPECT_EQ(saved["system"]["hwid"], "HWID_123456");
}

TEST(ServiceLifecycle, SigintEndsTheServiceLikeSigterm) {
    ServiceSandbox box;
    auto& service = box.start();
    ASSERT_TRUE(
        box.waitWhileServing([&] { return serving(box.httpPort()); }, test::PATIENT_WAIT_MS))
        << service.output();
    service.signal(SIGINT);
    EXPECT_EQ(service.waitExit(), 0);
    // The trailing "\n" makes the match exact, so a different two-digit signal number cannot
    // satisfy it.
    EXPECT_NE(service.output().find("received signal 2\n"), std::string::npos);
    EXPECT_NE(service.output().find("MIDDLEWARE EXITING"), std::string::npos);
}

TEST(ServiceLifecycle, SignalDuringStartUpStopsCleanlyWithoutServing) {
    ServiceSandbox box;
    auto& service = box.start();
    // The settings save at start-up takes a second: the server does not exist yet.
    ASSERT_TRUE(service.waitForOutput("SETTINGS:")) << service.output();
    service.signal(SIGTERM);
    // The whole start runs on before the stop: on a loaded machine that takes a while.
    EXPECT_EQ(service.waitExit(60000), 0) << service.output();
    EXPECT_NE(service.output().find("received signal 15"), std::string::npos);
    EXPECT_NE(service.output().find("MIDDLEWARE EXITING"), std::string::npos);
}

TEST(ServiceLifecycle, WebcamAnswersThePictureOrAnEmptyBody) {
    ServiceSandbox box;
    auto& service = box.start();
    ASSERT_TRUE(
        box.waitWhileServing([&] { return serving(box.httpPort()); }, test::PATIENT_WAIT_MS))
        << service.output();
    httplib::Client client("127.0.0.1", box.httpPort());

    // With no picture file, the webcam still answers 200 with an empty body, the image/jpeg type
    // and an open CORS header.
    auto empty = client.Get("/webcam");
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->status, 200);
    EXPECT_EQ(empty->body, "");
    EXPECT_EQ(empty->get_header_value("Content-Type"), "image/jpeg");
    EXPECT_EQ(empty->get_header_value("Access-Control-Allow-Origin"), "*");
    // The service logs WEBCAM followed by the byte count it sent: 0 here, 11 below.
    EXPECT_TRUE(service.waitForOutput("WEBCAM0\n"));

    // The length is given explicitly because the bytes contain '\0'; built from the pointer alone
    // the string would end at the first zero.
    const std::string picture("\xff\xd8\xff\xe0\x00\x10JFIF\x00", 11);
    test::writeFile(box.path("/webcam/webcam.jpg"), picture);
    auto full = client.Get("/webcam");
    ASSERT_TRUE(full);
    EXPECT_EQ(full->body, picture);
    EXPECT_TRUE(service.waitForOutput("WEBCAM11\n"));

    service.signal(SIGTERM);
    EXPECT_EQ(service.waitExit(), 0);
}

TEST(ServiceLifecycle, TakenPortIsReportedAndEndsWithFailure) {
    ServiceSandbox box;
    int blocker = ::socket(AF_INET, SOCK_STREAM, 0);
    int reuse = 1;
    ::setsockopt(blocker, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof(reuse));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    address.sin_port = htons(static_cast<uint16_t>(box.httpPort()));
    ASSERT_EQ(::bind(blocker, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    // A listening socket holds the port, so the service's own listen on it fails and it exits with
    // 1.
    ASSERT_EQ(::listen(blocker, 1), 0);

    auto& service = box.start();
    EXPECT_EQ(service.waitExit(20000), 1) << service.output();
    const std::string output = service.output();
    EXPECT_NE(output.find("ERROR: cannot listen on 0.0.0.0 port " + std::to_string(box.httpPort())),
              std::string::npos)
        << output;
    EXPECT_NE(output.find("MIDDLEWARE EXITING"), std::string::npos);
    ::close(blocker);
}

// A test waiting for a service that cannot listen learns it at once, with the reason, however
// long it was ready to wait (here longer than the test may run).
TEST(ServiceLifecycle, AWaitForTheServiceEndsAtOnceWhenItCannotListen) {
    // One case per socket the service opens: the TCP HTTP listener and the UDP discovery socket.
    struct Case {
        int type;
        bool http;  // the HTTP port taken, else the discovery port
        const char* line;
    };
    for (const Case& taken :
         {Case{SOCK_STREAM, true, "ERROR: cannot listen on 0.0.0.0 port "},
          Case{SOCK_DGRAM, false, "ERROR: UDP discovery cannot listen on port "}}) {
        ServiceSandbox box;
        const int port = taken.http ? box.httpPort() : box.udpPort();
        SCOPED_TRACE(taken.line);
        const int blocker = ::socket(AF_INET, taken.type, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_ANY);
        address.sin_port = htons(static_cast<uint16_t>(port));
        ASSERT_EQ(::bind(blocker, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
        // UDP has no listen; the bind alone holds its port.
        if (taken.type == SOCK_STREAM) {
            ASSERT_EQ(::listen(blocker, 1), 0);
        }

        box.start();
        // The predicate never succeeds and the limit is an hour, so only the wait noticing the
        // service's end can make it return in time; failure() then holds the reason.
        EXPECT_FALSE(box.waitWhileServing([] { return false; }, 3600 * 1000));
        // A const char* plus std::string yields a std::string, so the expected line includes the
        // port number.
        EXPECT_NE(box.failure().find(taken.line + std::to_string(port)), std::string::npos)
            << box.failure();
        ::close(blocker);
    }
}

TEST(ServiceLifecycle, BadCommandLineGivesUsageAndFailure) {
    ServiceSandbox box;
    auto& service = box.start({"--verbose"});
    // An unknown option ends the process with exit code 2 and prints the usage line.
    EXPECT_EQ(service.waitExit(), 2);
    EXPECT_NE(service.output().find("unknown option '--verbose'"), std::string::npos);
    EXPECT_NE(service.output().find("usage: middleware-sim --root DIR"), std::string::npos);
}

TEST(ServiceLifecycle, WithoutStandInsFirstOnPathTheSandboxRefusesToStart) {
    // Started by hand with the machine's own PATH, it would reboot and re-clock this machine.
    ServiceSandbox box;
    // The arguments are the argv, working directory, output file and environment, with PATH set to
    // the system directories alone, so the sandbox's commands are not found first.
    ChildProcess service(
        {std::string(VT_BINARY_DIR) + "/middleware-sim", "--root", box.root(), "--http-port",
         std::to_string(box.httpPort()), "--udp-port", std::to_string(box.udpPort())},
        box.workdir(), box.root() + "/refused.log",
        {"PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"});
    EXPECT_EQ(service.waitExit(), 2);
    const std::string output = service.output();
    EXPECT_NE(output.find("middleware-sim: refusing to start: "), std::string::npos) << output;
    EXPECT_NE(output.find("scripts/run-sim"), std::string::npos) << output;
    EXPECT_EQ(output.find("INIT DONE"), std::string::npos) << output;
    // Exactly one newline: the refusal is the only line printed, before any part of the start.
    EXPECT_EQ(std::count(output.begin(), output.end(), '\n'), 1) << output;
}

TEST(ServiceLifecycle, MissingResourceStopsTheStartWithFailure) {
    const std::pair<const char*, const char*> cases[] = {
        {"res/settings.default.json", "FATAL: cannot load res/settings.default.json"},
        {"res/messages.json", "FATAL: cannot read the message catalogue res/messages.json"},
    };
    for (const auto& [resource, line] : cases) {
        ServiceSandbox box;
        // Each case removes one resource from the sandbox's working directory before the start,
        // and expects exit code 1 with its FATAL line.
        std::remove((box.workdir() + "/" + resource).c_str());
        auto& service = box.start();
        EXPECT_EQ(service.waitExit(), 1) << resource;
        EXPECT_NE(service.output().find(line), std::string::npos) << service.output();
    }
}

}  // namespace
}  // namespace vt
