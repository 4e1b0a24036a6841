// Mails handed to a real SMTP server on this machine (aiosmtpd) over plain SMTP, STARTTLS and
// implicit TLS, with the server's certificate issued by a certificate authority made for the
// run. No run may show the password on standard output or standard error.

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "mail/MailClient.h"
#include "mail/MailService.h"
#include "platform/Platform.h"
#include "support/ApiHarness.h"
#include "support/ConsoleCapture.h"
#include "support/ControllerHarness.h"
#include "support/ServiceProcess.h"
#include "support/SmtpTestServer.h"
#include "support/StderrCapture.h"
#include "support/TestCertificates.h"

namespace vt {
namespace {

using json = nlohmann::json;
using Mode = test::SmtpTestServer::Mode;

// The servers accept only this login and password; the password is distinctive, so TearDown can
// find any copy of it in the captured output.
const char* const MAIL_USER = "grower";
const char* const MAIL_PASSWORD = "Pa55-w0rd-never-shown";

// EVP_EncodeBlock writes 4 characters for each started group of 3 bytes plus a closing NUL, hence
// the extra byte; it returns the length without the NUL, which the resize drops. Example: 21 bytes
// give 4*((21+2)/3)+1 = 29 bytes of buffer and a length of 28.
std::string base64(const std::string& text) {
    std::string encoded(4 * ((text.size() + 2) / 3) + 1, '\0');
    const int length =
        EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded.data()),
                        reinterpret_cast<const unsigned char*>(text.data()), text.size());
    encoded.resize(static_cast<size_t>(length));
    return encoded;
}

// The password in every form an SMTP login could carry it.
std::vector<std::string> passwordForms() {
    // The list holds the raw password, its base64 alone (as AUTH LOGIN sends each field), and two
    // SASL PLAIN strings, authzid NUL user NUL password, with the authzid set to the user or left
    // empty. std::string("\0", 1) is needed because a bare "\0" literal would build an empty
    // string.
    return {MAIL_PASSWORD, base64(MAIL_PASSWORD),
            base64(std::string(MAIL_USER) + '\0' + MAIL_USER + '\0' + MAIL_PASSWORD),
            base64(std::string("\0", 1) + MAIL_USER + '\0' + MAIL_PASSWORD)};
}

// The CA and the three servers are built once for the whole suite and shared by every test. Each
// test then points the process-wide SMTP ports at them, captures stdout and stderr, and has that
// output checked for the password when it ends.
class MailDeliveryTest : public ::testing::Test {
protected:
    // The certificates must exist before the two TLS servers, which are given its certificate and
    // key files.
    static void SetUpTestSuite() {
        certificates = new test::TestCertificates;
        plain = new test::SmtpTestServer(Mode::Plain, MAIL_USER, MAIL_PASSWORD);
        startTls = new test::SmtpTestServer(Mode::StartTls, MAIL_USER, MAIL_PASSWORD,
                                            certificates->certFile(), certificates->keyFile());
        implicitTls = new test::SmtpTestServer(Mode::ImplicitTls, MAIL_USER, MAIL_PASSWORD,
                                               certificates->certFile(), certificates->keyFile());
    }

    // Deletion runs in reverse order of creation, so the certificate files outlive every server
    // that uses them.
    static void TearDownTestSuite() {
        delete implicitTls;
        delete startTls;
        delete plain;
        delete certificates;
    }

    // The ports are saved before they are redirected, so TearDown can restore them for code that
    // runs later in the process. The captures start last, so only the test's own output is
    // scanned.
    void SetUp() override {
        savedPorts = platform::ports();
        platform::Ports ports = savedPorts;
        ports.smtp = static_cast<uint16_t>(plain->port());
        ports.smtpStarttls = static_cast<uint16_t>(startTls->port());
        ports.smtps = static_cast<uint16_t>(implicitTls->port());
        platform::setPorts(ports);
        MailClient::setTestCertificateAuthority(certificates->caFile());
        console = std::make_unique<test::ConsoleCapture>();
        errors = std::make_unique<test::StderrCapture>();
    }

    // The captured text is copied out before the captures are dropped. Each match is replaced with
    // "<password>", so the next find moves past it and each occurrence is reported once. This also
    // keeps the password out of the console dump printed on failure.
    void TearDown() override {
        std::string printed = console->text() + errors->text();
        errors.reset();
        console.reset();
        MailClient::setTestCertificateAuthority("");
        platform::setPorts(savedPorts);
        for (const std::string& form : passwordForms()) {
            for (size_t at = printed.find(form); at != std::string::npos; at = printed.find(form)) {
                ADD_FAILURE() << "the password reached the console (as " << form.size()
                              << " characters at " << at << ")";
                printed.replace(at, form.size(), "<password>");
            }
        }
        // The protocol trace may show other commands, but never the AUTH line, which carries the
        // credentials.
        EXPECT_EQ(printed.find("> AUTH"), std::string::npos);
        if (HasFailure())
            std::cout << "--- console of the test ---\n" << printed << std::endl;
    }

    // Encryption 0 is plain SMTP, 1 is STARTTLS and 2 is implicit TLS. serverFor maps any other
    // value to the implicit TLS server.
    static MailSettings settingsFor(int32_t encryption,
                                    const std::string& password = MAIL_PASSWORD) {
        MailSettings mail;
        mail.sender_name = "Grow Box";
        mail.sender_mail = "box@example.org";
        mail.receiver_mail = "grower@example.org";
        mail.host = "localhost";
        mail.encryption = encryption;
        mail.user = MAIL_USER;
        mail.password = password;
        return mail;
    }

    static test::SmtpTestServer& serverFor(int32_t encryption) {
        return encryption == 0 ? *plain : encryption == 1 ? *startTls : *implicitTls;
    }

    static test::TestCertificates* certificates;
    static test::SmtpTestServer* plain;
    static test::SmtpTestServer* startTls;
    static test::SmtpTestServer* implicitTls;
    platform::Ports savedPorts;
    std::unique_ptr<test::ConsoleCapture> console;
    std::unique_ptr<test::StderrCapture> errors;
};

// These pointers stay null until SetUpTestSuite runs.
test::TestCertificates* MailDeliveryTest::certificates = nullptr;
test::SmtpTestServer* MailDeliveryTest::plain = nullptr;
test::SmtpTestServer* MailDeliveryTest::startTls = nullptr;
test::SmtpTestServer* MailDeliveryTest::implicitTls = nullptr;

// The settings section, the controller and its sandbox for a MailService.
test::ControllerHarness& harnessFor(test::ControllerHarness& harness) {
    harness.build();
    return harness;
}

TEST_F(MailDeliveryTest, TestMailIsDeliveredAndAuthenticatedOverEveryEncryption) {
    // Recording the mail count first lets waitForMails wait for exactly one new mail on the server
    // for this encryption.
    for (int32_t encryption : {0, 1, 2}) {
        test::SmtpTestServer& server = serverFor(encryption);
        const size_t before = server.mails().size();
        test::ControllerHarness harness;
        MailService service(harness.settings(), harnessFor(harness).controller());

        // A return of 0 means libcurl reported success.
        EXPECT_EQ(service.sendTestMail(settingsFor(encryption)), 0) << encryption;

        ASSERT_TRUE(server.waitForMails(before + 1)) << encryption;
        const json mail = server.mails().back();
        EXPECT_EQ(mail["login"], MAIL_USER);
        // The server reports tls as true for STARTTLS and for implicit TLS alike.
        EXPECT_EQ(mail["tls"], encryption != 0);
        EXPECT_EQ(mail["mail_from"], "box@example.org");
        EXPECT_EQ(mail["rcpt_tos"], json::array({"grower@example.org"}));
        const std::string content = mail["content"];
        // rfind with position 0 only tries a match at offset 0, so this checks that the content
        // starts with these headers.
        EXPECT_EQ(content.rfind("To: grower@example.org\r\n"
                                "From: box@example.org (Grow Box)\r\n"
                                "Subject: Veltrano Testmail\r\n"
                                "Content-Type: text/html; charset=UTF-8\r\n"
                                "\r\n"
                                "<!DOCTYPE html",
                                0),
                  0u)
            << content;
        EXPECT_NE(content.find("\r\n<h3>Testmail</h3>\r\n</body>\r\n</html>\r\n"),
                  std::string::npos);
    }
    // The protocol trace is there, without the login.
    EXPECT_TRUE(errors->contains("> MAIL FROM:<box@example.org>"));
    EXPECT_TRUE(errors->contains("< 235 "));
    EXPECT_TRUE(errors->contains("> STARTTLS"));
}

TEST_F(MailDeliveryTest, StatusMailCarriesTheBoardsReadings) {
    test::ControllerHarness harness;
    MailSettings mail = settingsFor(1);
    mail.enabled = true;
    mail.statusinterval = 1;
    // The mail section, a paired hydrosensor and an enabled fan are written together. The expected
    // rows below include PH and Fan.
    harness.settings().update([&](json& document) {
        mail.writeTo(document["email"]);
        document["pairing"]["hydrosensor"] = 77;
        document["controller"]["fan"]["enabled"] = true;
    });
    harness.start();
    ControlStatus status{};
    status.temperature = 23.5f;
    status.humidity = 20.0f;
    status.co2 = 612.4f;
    status.ph = 5.8f;
    status.heating = 1.0f;
    status.fan_out = 42.0f;
    // sync must succeed before the service is built, so the readings are in place when the status
    // mail is composed.
    harness.sendRecord(CMD_CONTROL_STATUS, status);
    ASSERT_TRUE(harness.sync());

    const size_t before = startTls->mails().size();
    {
        MailService service(harness.settings(), harness.controller());
        ASSERT_TRUE(startTls->waitForMails(before + 1));
    }
    const json delivered = startTls->mails()[before];
    EXPECT_EQ(delivered["login"], MAIL_USER);
    const std::string content = delivered["content"];
    EXPECT_NE(content.find("Subject: Veltrano Status\r\n"), std::string::npos);
    // Each row shows its formatting: 612.4 appears as 612, 20.0 as 20, and a heating value of 1.0
    // as ON.
    for (const char* row :
         {"<tr><td>Temperature</td><td>23.5</td></tr>\r\n",
          "<tr><td>Humidity</td><td>20</td></tr>\r\n", "<tr><td>CO2</td><td>612</td></tr>\r\n",
          "<tr><td>PH</td><td>5.8</td></tr>\r\n", "<tr><td>Heater</td><td>ON</td></tr>\r\n",
          "<tr><td>Fan</td><td>42</td></tr>\r\n"}) {
        EXPECT_NE(content.find(row), std::string::npos) << row << content;
    }
    EXPECT_EQ(content.find("Humidifier"), std::string::npos) << "not in use by default";
}

// A refused login must return CURLE_LOGIN_DENIED, print libcurl's error line, leave the wrong
// password out of stderr and deliver nothing.
TEST_F(MailDeliveryTest, AWrongPasswordFailsWithTheLibcurlLine) {
    const size_t before = startTls->mails().size();
    MailClient client(settingsFor(1, "not-the-password"));
    EXPECT_EQ(client.send("box@example.org", "grower@example.org", "s", "n", "b"),
              CURLE_LOGIN_DENIED);
    EXPECT_TRUE(errors->contains("curl_easy_perform() failed: Login denied\n"));
    EXPECT_FALSE(errors->contains("not-the-password"));
    EXPECT_EQ(startTls->mails().size(), before);
}

TEST_F(MailDeliveryTest, TransfersThatCannotBeTrustedFail) {
    struct Case {
        const char* name;
        int32_t encryption;
        std::string host;
        bool testAuthority;
        bool plainServerOnSubmissionPort;
        int result;
    };
    const Case cases[] = {
        {"server without STARTTLS", 1, "localhost", true, true, CURLE_USE_SSL_FAILED},
        {"STARTTLS, unknown authority", 1, "localhost", false, false,
         CURLE_PEER_FAILED_VERIFICATION},
        {"implicit TLS, unknown authority", 2, "localhost", false, false,
         CURLE_PEER_FAILED_VERIFICATION},
        {"implicit TLS, certificate for another name", 2, "127.0.0.1", true, false,
         CURLE_PEER_FAILED_VERIFICATION},
        {"encryption outside 0 to 2", 3, "localhost", true, false, CURLE_URL_MALFORMAT},
    };
    // These are the redirected ports from SetUp; they are restored at the end of every case, so a
    // changed port never carries over to the next case.
    const platform::Ports serverPorts = platform::ports();
    for (const Case& c : cases) {
        if (c.plainServerOnSubmissionPort) {
            platform::Ports ports = serverPorts;
            ports.smtpStarttls = static_cast<uint16_t>(plain->port());
            platform::setPorts(ports);
        }
        MailClient::setTestCertificateAuthority(c.testAuthority ? certificates->caFile() : "");
        // The total across all three servers must stay the same, so no server accepted a mail in
        // any of these cases.
        const size_t delivered =
            plain->mails().size() + startTls->mails().size() + implicitTls->mails().size();
        MailSettings mail = settingsFor(c.encryption);
        mail.host = c.host;
        EXPECT_EQ(MailClient(mail).send("box@example.org", "grower@example.org", "s", "n", "b"),
                  c.result)
            << c.name;
        EXPECT_EQ(plain->mails().size() + startTls->mails().size() + implicitTls->mails().size(),
                  delivered)
            << c.name;
        platform::setPorts(serverPorts);
    }
    EXPECT_TRUE(errors->contains("curl_easy_perform() failed: "));
}

TEST_F(MailDeliveryTest, APayloadLargerThanLibcurlsBufferArrivesWhole) {
    std::string body;
    // Rows are appended until the body passes 300000 bytes. The whole payload must then come
    // through byte for byte, even though it is read in more than one piece.
    for (int row = 0; body.size() < 300000; ++row)
        body += "<p>row " + std::to_string(row) + "</p>\n";
    const size_t before = implicitTls->mails().size();
    MailClient client(settingsFor(2));
    ASSERT_EQ(client.send("box@example.org", "grower@example.org", "Big", "Box", body), 0);
    ASSERT_TRUE(implicitTls->waitForMails(before + 1));
    const std::string content = implicitTls->mails().back()["content"];
    EXPECT_EQ(content, MailClient::buildPayload("box@example.org", "grower@example.org", "Big",
                                                "Box", body));
}

TEST_F(MailDeliveryTest, EmailTestRouteAnswersOkForADeliveredMailAndErrorOtherwise) {
    test::ApiHarness api;
    httplib::Client client = api.client();
    const size_t before = plain->mails().size();
    json body = {{"enabled", false},         {"notifications", false},
                 {"statusinterval", "0"},    {"sender_name", "Box"},
                 {"sender_mail", "b@x.org"}, {"receiver_mail", "me@x.org"},
                 {"host", "localhost"},      {"port", 25},
                 {"encryption", 0},          {"user", MAIL_USER},
                 {"password", MAIL_PASSWORD}};
    // The route takes the settings in the request body rather than stored ones; the port 25 in
    // that body is sent along as it stands.
    auto answer = client.Post("/api/settings/emailtest", body.dump(), "application/json");
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->body, "{\"status\":\"ok\"}");
    ASSERT_TRUE(plain->waitForMails(before + 1));
    EXPECT_EQ(plain->mails().back()["login"], MAIL_USER);

    body["password"] = "wrong";
    answer = client.Post("/api/settings/emailtest", body.dump(), "application/json");
    ASSERT_TRUE(answer);
    // A failed delivery still answers HTTP 200; only the status field reports the error.
    EXPECT_EQ(answer->status, 200);
    EXPECT_EQ(answer->body, "{\"status\":\"error\"}");
    EXPECT_TRUE(errors->contains("curl_easy_perform() failed: Login denied"));
}

// The form never sees the stored password and posts it empty: a test mail to the stored
// server as the stored login then authenticates with the stored password, one to any other
// server or as another login goes without it.
TEST_F(MailDeliveryTest, AnEmptyPostedPasswordStandsForTheStoredOneOnlyForItsServerAndLogin) {
    test::ApiHarness api;
    httplib::Client client = api.client();
    json body = {{"enabled", true},          {"notifications", false},
                 {"statusinterval", "0"},    {"sender_name", "Box"},
                 {"sender_mail", "b@x.org"}, {"receiver_mail", "me@x.org"},
                 {"host", "localhost"},      {"port", 25},
                 {"encryption", "0"},        {"user", MAIL_USER},
                 {"password", MAIL_PASSWORD}};
    // The settings are stored first, so the stored server, login and password exist; the GET then
    // shows that the password is never sent back.
    auto answer = client.Post("/api/settings/email", body.dump(), "application/json");
    ASSERT_TRUE(answer);
    ASSERT_EQ(answer->status, 200);
    answer = client.Get("/api/settings/email");
    ASSERT_TRUE(answer);
    EXPECT_EQ(json::parse(answer->body)["password"], "");

    // Each case posts an empty password. Only the stored host together with the stored login may
    // take the stored password.
    body["password"] = "";
    const struct {
        const char* host;
        const char* user;
        const char* status;
    } cases[] = {
        {"localhost", MAIL_USER, "ok"},
        {"127.0.0.1", MAIL_USER, "error"},
        {"localhost", "someone-else", "error"},
    };
    for (const auto& c : cases) {
        body["host"] = c.host;
        body["user"] = c.user;
        const size_t before = plain->mails().size();
        answer = client.Post("/api/settings/emailtest", body.dump(), "application/json");
        ASSERT_TRUE(answer) << c.host << " " << c.user;
        EXPECT_EQ(json::parse(answer->body)["status"], c.status) << c.host << " " << c.user;
        // Only the "ok" case may add a mail to the plain server.
        EXPECT_EQ(plain->mails().size(), before + (std::string(c.status) == "ok" ? 1 : 0))
            << c.host << " " << c.user;
    }
}

}  // namespace
}  // namespace vt
