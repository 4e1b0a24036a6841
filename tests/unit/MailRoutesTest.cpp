// The mail settings routes and the test mail route, through HTTP.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "support/ApiHarness.h"
#include "support/ConsoleCapture.h"

namespace vt {
namespace {

using nlohmann::json;

// A body that passes every check. Encryption is posted as text and the interval as a number. The
// password is a marker that must never appear on the console.
json mailBody() {
    return {{"enabled", true},
            {"notifications", true},
            {"statusinterval", 60000},
            {"sender_name", "Box"},
            {"sender_mail", "b@x.org"},
            {"receiver_mail", "me@x.org"},
            {"host", "smtp.x.org"},
            {"port", 587},
            {"encryption", "1"},
            {"user", "me"},
            {"password", "Secr3t-in-body"}};
}

class MailRoutesTest : public ::testing::Test {
protected:
    // Returns the HTTP status, or -1 when no answer came; lastBody then holds the answer's body,
    // or an empty text.
    int post(const std::string& path, const json& body) {
        auto answer = client.Post(path.c_str(), body.dump(), "application/json");
        lastBody = answer ? answer->body : "";
        return answer ? answer->status : -1;
    }

    test::ConsoleCapture console;  // first, so that it outlives the server's worker threads
    test::ApiHarness api;
    httplib::Client client = api.client();
    std::string lastBody;
};

TEST_F(MailRoutesTest, PostedSettingsAreStoredAndAnsweredWithTheirKinds) {
    json body = mailBody();
    // A leading space in the interval text is accepted; the value stored and answered is the
    // number 3600000.
    body["statusinterval"] = " 3600000";
    ASSERT_EQ(post("/api/settings/email", body), 200);
    EXPECT_EQ(lastBody, "{}");
    auto answer = client.Get("/api/settings/email");
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->get_header_value("Content-Type"), "text/json");
    // The answer gives encryption as the number 1 and the password always empty, while the stored
    // section keeps the real password.
    EXPECT_EQ(answer->body,
              "{\"enabled\":true,\"encryption\":1,\"host\":\"smtp.x.org\",\"notifications\":true,"
              "\"password\":\"\",\"port\":587,\"receiver_mail\":\"me@x.org\","
              "\"sender_mail\":\"b@x.org\",\"sender_name\":\"Box\",\"statusinterval\":3600000,"
              "\"user\":\"me\"}");
    EXPECT_EQ(api.settings().section("email")["statusinterval"], 3600000u);
    EXPECT_EQ(api.settings().section("email")["password"], "Secr3t-in-body");
    // The posted settings are logged under a POSTED prefix, without the password.
    EXPECT_TRUE(console.contains("POSTED settings{"));
    EXPECT_FALSE(console.contains("Secr3t-in-body"));
}

// The view never answers the password, so the form posts it empty unless a new one was typed:
// empty keeps the stored one as long as server, port, encryption and login stay, and means none
// once any of them changes (else a changed encryption or port would send it in clear).
TEST_F(MailRoutesTest, AnEmptyPostedPasswordKeepsTheStoredOneForTheSameServerAndLogin) {
    json stored = mailBody();
    stored["host"] = "smtp.example.org";
    const struct {
        const char* name;
        const char* host;
        int port;
        const char* encryption;
        const char* user;
        const char* password;
        const char* kept;
    } cases[] = {
        {"empty, all the same", "smtp.example.org", 587, "1", "me", "", "Secr3t-in-body"},
        {"a new one", "smtp.example.org", 587, "1", "me", "n3w-one", "n3w-one"},
        {"empty, another server", "mail.example.net", 587, "1", "me", "", ""},
        {"empty, another login", "smtp.example.org", 587, "1", "you", "", ""},
        {"empty, another port", "smtp.example.org", 25, "1", "me", "", ""},
        {"empty, no encryption", "smtp.example.org", 587, "0", "me", "", ""},
    };
    for (const auto& c : cases) {
        // Posting the full body first restores the stored password, so each case starts from the
        // same state.
        ASSERT_EQ(post("/api/settings/email", stored), 200) << c.name;
        json body = stored;
        body["host"] = c.host;
        body["port"] = c.port;
        body["encryption"] = c.encryption;
        body["user"] = c.user;
        body["password"] = c.password;
        ASSERT_EQ(post("/api/settings/email", body), 200) << c.name;
        // Checked both in the running mail client and in the saved section, so neither may keep a
        // different password.
        EXPECT_EQ(api.mail().getSettings().password, c.kept) << c.name;
        EXPECT_EQ(api.settings().section("email")["password"], c.kept) << c.name;
    }
}

// Switching mail off clears the server, addresses and login, but keeps the status-mail interval
// the grower set: the one posted with it, else the one in force. 0 stays "no status mail".
TEST_F(MailRoutesTest, SwitchingMailOffClearsTheSectionButKeepsTheStatusInterval) {
    const struct {
        const char* what;
        json interval;  // null: the body names none
        uint64_t kept;
    } cases[] = {
        {"none posted", nullptr, 60000},
        {"posted as a number", 7200000, 7200000},
        {"posted as a text", "10800000", 10800000},
        {"posted as none", 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Mail is switched on first with a 60000 interval, the value the "none posted" case must
        // keep.
        ASSERT_EQ(post("/api/settings/email", mailBody()), 200);
        json off = {{"enabled", false}};
        if (!c.interval.is_null())
            off["statusinterval"] = c.interval;
        ASSERT_EQ(post("/api/settings/email", off), 200) << lastBody;
        const MailSettings mail = api.mail().getSettings();
        EXPECT_FALSE(mail.enabled);
        EXPECT_EQ(mail.statusinterval, c.kept);
        // Switching off also resets encryption to 0 and clears the password and the login.
        EXPECT_EQ(mail.encryption, 0);
        EXPECT_EQ(mail.password, "");
        EXPECT_EQ(api.settings().section("email")["user"], "");
        EXPECT_EQ(api.settings().section("email")["enabled"], false);
        EXPECT_EQ(api.settings().section("email")["statusinterval"], c.kept);
    }
}

TEST_F(MailRoutesTest, BadBodiesFailAndChangeNothing) {
    struct Case {
        const char* name;
        const char* key;
        json value;
    };
    // Each case answers 500 and must leave the section exactly as it was. The cases are:
    // encryption as a number where text is expected, text where a flag is expected, interval text
    // with no digits, an encryption text above the 32-bit range, and a null password.
    const Case cases[] = {
        {"encryption as a number", "encryption", 1},
        {"enabled as a text", "enabled", "true"},
        {"interval text without a number", "statusinterval", "every hour"},
        {"encryption beyond 32 bits", "encryption", "99999999999"},
        {"missing password", "password", nullptr},
    };
    const json before = api.settings().section("email");
    for (const Case& c : cases) {
        json body = mailBody();
        body[c.key] = c.value;
        EXPECT_EQ(post("/api/settings/email", body), 500) << c.name;
        EXPECT_EQ(api.settings().section("email"), before) << c.name;
    }
}

// Mail switched on that could never go out is refused with its reason, and the settings in
// force stay; switching mail off needs none of these.
TEST_F(MailRoutesTest, MailWithoutServerOrWithAMalformedAddressIsRefused) {
    struct Case {
        const char* key;
        const char* value;
        const char* reason;  // empty: accepted
    };
    const char* const noServer = "Mail needs the address of its SMTP server.";
    const char* const badSender = "The sender is not a mail address (name@example.org).";
    const char* const badRecipient = "The recipient is not a mail address (name@example.org).";
    const Case cases[] = {
        {"host", "", noServer},
        {"host", "  ", noServer},
        {"sender_mail", "", badSender},
        {"sender_mail", "box", badSender},
        {"sender_mail", "@x.org", badSender},
        {"sender_mail", "b@", badSender},
        {"sender_mail", "b@x..org", badSender},
        {"sender_mail", "b@x.org.", badSender},
        {"sender_mail", "b c@x.org", badSender},
        {"sender_mail", "b@x.org\r\nBcc: all@y.org", badSender},
        {"sender_mail", "b@c@x.org", badSender},
        {"receiver_mail", "me at x.org", badRecipient},
        {"sender_mail", "box.first+grow@mail-1.x.org", ""},
        {"host", "192.168.1.5", ""},
    };
    const json stored = mailBody();
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.key) + " = " + c.value);
        ASSERT_EQ(post("/api/settings/email", stored), 200);
        const json before = api.settings().section("email");
        json body = stored;
        body[c.key] = c.value;
        body["sender_name"] = "Changed";
        // An empty reason marks a value that must be accepted; the changed sender name in the
        // running client shows that it was stored.
        if (*c.reason == '\0') {
            EXPECT_EQ(post("/api/settings/email", body), 200);
            EXPECT_EQ(api.mail().getSettings().sender_name, "Changed");
            continue;
        }
        // Refused with 400 and a JSON body naming the reason. Neither the saved section nor the
        // running client takes the changed sender name.
        EXPECT_EQ(post("/api/settings/email", body), 400);
        EXPECT_EQ(lastBody, json({{"error", c.reason}}).dump());
        EXPECT_EQ(api.settings().section("email"), before);
        EXPECT_EQ(api.mail().getSettings().sender_name, "Box");
    }
    // With mail off, an empty host and a sender that is no address are both accepted.
    json off = {{"enabled", false}, {"host", ""}, {"sender_mail", "box"}};
    EXPECT_EQ(post("/api/settings/email", off), 200);
}

TEST_F(MailRoutesTest, TestMailTakesBothEncryptionFormsAndStoresNothing) {
    const json before = api.settings().section("email");
    // The test route takes encryption as a number, as text, and even as 2.7, though the settings
    // route answers 500 to a number.
    for (const json& encryption : {json(1), json("1"), json(2.7)}) {
        json body = mailBody();
        body["encryption"] = encryption;
        body["host"] = "";
        ASSERT_EQ(post("/api/settings/emailtest", body), 200) << encryption;
        // No host: the transfer fails, and that is an answer, not a failed request.
        EXPECT_EQ(lastBody, "{\"status\":\"error\"}");
    }
    // Nothing of the test body is saved. It is only logged, under a TEST prefix and without the
    // password.
    EXPECT_EQ(api.settings().section("email"), before);
    EXPECT_TRUE(console.contains("TEST settings{"));
    EXPECT_FALSE(console.contains("Secr3t-in-body"));
}

}  // namespace
}  // namespace vt
