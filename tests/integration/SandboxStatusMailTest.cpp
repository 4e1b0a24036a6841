// middleware-sim sends its status mails to the SMTP ports of its command line.

#include <gtest/gtest.h>

#include <csignal>
#include <nlohmann/json.hpp>
#include <string>

#include "support/Sandbox.h"
#include "support/ServiceProcess.h"
#include "support/SmtpTestServer.h"

namespace vt {
namespace {

TEST(SandboxStatusMail, MiddlewareSimSendsStatusMailsThroughItsSmtpPorts) {
    const std::string password = "sandbox-Pa55-never-shown";
    // The test server takes the login "box" with this password in plain mode.
    test::SmtpTestServer server(test::SmtpTestServer::Mode::Plain, "box", password);
    test::ServiceSandbox box;
    const nlohmann::json local = {{"email",
                                   {{"enabled", true},
                                    {"statusinterval", 1},
                                    {"sender_mail", "box@example.org"},
                                    {"receiver_mail", "grower@example.org"},
                                    {"host", "localhost"},
                                    {"encryption", 0},
                                    {"user", "box"},
                                    {"password", password}}}};
    // The settings are written before the start so that the service reads them: mail is enabled
    // with a status interval of 1.
    test::writeFile(box.path("/data/settings.local.json"), local.dump());

    // The test server's port leads the list given through --smtp-ports.
    auto& service = box.start({"--smtp-ports", std::to_string(server.port()) + ",1,2"});
    // On a timeout, the service's output is printed with the failure.
    ASSERT_TRUE(
        box.waitWhileServing([&] { return !server.mails().empty(); }, test::PATIENT_WAIT_MS))
        << service.output();
    const nlohmann::json mail = server.mails().front();
    EXPECT_EQ(mail["login"], "box");
    EXPECT_NE(mail["content"].get<std::string>().find("Subject: Veltrano Status\r\n"),
              std::string::npos);

    // SIGTERM must end the service with status 0 within 30 seconds, after it has joined its mail
    // worker.
    service.signal(SIGTERM);
    EXPECT_EQ(service.waitExit(30000), 0);
    const std::string output = service.output();
    EXPECT_NE(output.find("joined mail worker"), std::string::npos);
    // Neither the password nor the AUTH exchange may reach the console output.
    EXPECT_EQ(output.find(password), std::string::npos) << "the password reached the console";
    EXPECT_EQ(output.find("> AUTH"), std::string::npos);
}

}  // namespace
}  // namespace vt
