/*
 * Checks MailClient's payload and address. buildPayload takes sender, recipient, subject, sender
 * name and an HTML body. It writes To, From, Subject and Content-Type headers, a blank line and
 * the body with CRLF line ends. url() builds the SMTP address from the encryption setting and the
 * platform's ports.
 */
#include "mail/MailClient.h"

#include <gtest/gtest.h>

#include "platform/Platform.h"

namespace vt {
namespace {

TEST(MailClient, PayloadIsHeadersEmptyLineAndBodyWithCrLf) {
    EXPECT_EQ(MailClient::buildPayload("box@example.org", "grower@example.org", "Veltrano Status",
                                       "My Box", "<p>1</p>\n<p>2</p>\n"),
              "To: grower@example.org\r\n"
              "From: box@example.org (My Box)\r\n"
              "Subject: Veltrano Status\r\n"
              "Content-Type: text/html; charset=UTF-8\r\n"
              "\r\n"
              "<p>1</p>\r\n<p>2</p>\r\n\r\n");
}

TEST(MailClient, BodyLinesEndWithCrLfOnTheWire) {
    struct Case {
        const char* body;
        const char* sent;
    };
    // Each bare LF becomes CRLF and an existing CRLF is kept as it is. One CRLF is always
    // appended, so an empty body goes out as a single CRLF.
    const Case cases[] = {
        {"a\nb", "a\r\nb\r\n"},
        {"a\r\nb\r\n", "a\r\nb\r\n\r\n"},
        {"\n\n", "\r\n\r\n\r\n"},
        {"", "\r\n"},
    };
    for (const Case& c : cases) {
        const std::string payload = MailClient::buildPayload("f", "t", "s", "n", c.body);
        // The first blank line ends the headers, even when the body itself starts with empty
        // lines.
        EXPECT_EQ(payload.substr(payload.find("\r\n\r\n") + 4), c.sent) << c.body;
    }
}

TEST(MailClient, LineBreaksInHeaderValuesCannotAddHeaders) {
    const std::string payload = MailClient::buildPayload(
        "box@example.org\r\nBcc: spy@example.org", "grower@example.org\nBcc: a@b",
        "Hi\rX-Injected: 1", "Box\r\n\r\n<script>", "body\r\nBcc: stays in the body");
    // CR and LF are dropped from every header value, so injected text stays on its header's line.
    // The sender name is not escaped, and the body keeps its own CRLF.
    EXPECT_EQ(payload,
              "To: grower@example.orgBcc: a@b\r\n"
              "From: box@example.orgBcc: spy@example.org (Box<script>)\r\n"
              "Subject: HiX-Injected: 1\r\n"
              "Content-Type: text/html; charset=UTF-8\r\n"
              "\r\n"
              "body\r\nBcc: stays in the body\r\n");
}

TEST(MailClient, AddressFollowsTheEncryptionAndThePlatformPorts) {
    // The ports are process-wide. The originals are restored at the end, and EXPECT rather than
    // ASSERT lets a failing case still reach that restore.
    const platform::Ports saved = platform::ports();
    platform::Ports ports = saved;
    ports.smtp = 2525;
    ports.smtpStarttls = 2587;
    ports.smtps = 2465;
    platform::setPorts(ports);
    struct Case {
        int32_t encryption;
        const char* url;
    };
    // Encryption 0, 1 and 2 choose plain SMTP on the smtp port, SMTP on the STARTTLS port, and
    // SMTPS. Any other value yields an empty address.
    const Case cases[] = {
        {0, "smtp://mail.example.org:2525"},
        {1, "smtp://mail.example.org:2587"},
        {2, "smtps://mail.example.org:2465"},
        {3, ""},
        {-1, ""},
    };
    for (const Case& c : cases) {
        MailSettings settings;
        settings.host = "mail.example.org";
        settings.port = 9999;  // stored only; never part of the address
        settings.encryption = c.encryption;
        EXPECT_EQ(MailClient(settings).url(), c.url) << c.encryption;
    }
    platform::setPorts(saved);
}

}  // namespace
}  // namespace vt
