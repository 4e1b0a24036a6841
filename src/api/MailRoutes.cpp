// The mail settings (section "email", kept by the mail service) and the test mail.

#include <iostream>
#include <string>

#include "api/Api.h"
#include "api/JsonAnswer.h"
#include "controller/JsonNumbers.h"
#include "mail/MailService.h"
#include "mail/MailSettings.h"

namespace vt {
namespace {

using json = nlohmann::json;

// The status-mail interval: a JSON number, or a decimal text (blanks and a sign accepted, read
// up to the first other character).
uint64_t statusIntervalFromBody(const json& value) {
    return value.is_number() ? jsonToU64(value) : std::stoull(value.get<std::string>());
}

// A decimal text as a signed 32-bit number; beyond that range std::out_of_range.
int32_t encryptionFromText(const json& value) {
    return std::stoi(value.get<std::string>());
}

// Every key of a posted mail record read and converted in record order; `encryption` as the
// caller reads it.
MailSettings mailFromBody(json body, int32_t (*readEncryption)(const json&)) {
    MailSettings mail;
    mail.enabled = jsonToBool(body["enabled"]);
    mail.notifications = jsonToBool(body["notifications"]);
    mail.statusinterval = statusIntervalFromBody(body["statusinterval"]);
    mail.sender_name = body["sender_name"].get<std::string>();
    mail.sender_mail = body["sender_mail"].get<std::string>();
    mail.receiver_mail = body["receiver_mail"].get<std::string>();
    mail.host = body["host"].get<std::string>();
    mail.port = jsonToU32(body["port"]);
    mail.encryption = readEncryption(body["encryption"]);
    mail.user = body["user"].get<std::string>();
    mail.password = body["password"].get<std::string>();
    return mail;
}

// A plain mail address, local@domain: printable characters of the address forms without
// quoting, a domain of non-empty labels of letters, digits and hyphens. Blanks and line ends
// are never part of one (in a mail header they would start a header of their own).
bool isMailAddress(const std::string& address) {
    const size_t at = address.find('@');
    if (at == std::string::npos || at == 0 || at + 1 == address.size())
        return false;
    const auto isAlnum = [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    };
    static const std::string LOCAL_SYMBOLS = ".!#$%&'*+/=?^_`{|}~-";
    for (size_t i = 0; i < at; ++i) {
        if (!isAlnum(address[i]) && LOCAL_SYMBOLS.find(address[i]) == std::string::npos)
            return false;
    }
    size_t label = 0;  // characters of the current domain label
    for (size_t i = at + 1; i < address.size(); ++i) {
        const char c = address[i];
        if (c == '.') {
            if (label == 0)
                return false;
            label = 0;
        } else if (isAlnum(c) || c == '-') {
            ++label;
        } else {
            return false;
        }
    }
    return label > 0;
}

// Why mail switched on with these settings could never be sent; empty when it could.
std::string whyMailCannotGo(const MailSettings& mail) {
    if (mail.host.find_first_not_of(" \t") == std::string::npos)
        return "Mail needs the address of its SMTP server.";
    if (!isMailAddress(mail.sender_mail))
        return "The sender is not a mail address (name@example.org).";
    if (!isMailAddress(mail.receiver_mail))
        return "The recipient is not a mail address (name@example.org).";
    return "";
}

}  // namespace

// The SMTP password stays in the service: the view answers it empty, and a posted empty
// password keeps the stored one (MailSettings::keepPasswordOf).
void Api::getSettingsEmail(const httplib::Request&, httplib::Response& response) {
    json view = json::object();
    mailService.getSettings().writeTo(view);
    view["password"] = "";
    answerJson(response, view);
}

void Api::postSettingsEmail(const httplib::Request& request, httplib::Response& response) {
    json body = parseBody(request);
    std::cout << "POSTED settings" << printableBody(body) << std::endl;
    // Switching mail off clears the record but for the status-mail interval: the grower's
    // choice stays for when mail is switched on again (0 stays "no status mail"). The interval
    // is the body's when it names one (not null), else the one in force; nothing else of the
    // body is read.
    MailSettings mail;
    if (!jsonToBool(body["enabled"])) {
        const json& interval = body["statusinterval"];
        mail.statusinterval = interval.is_null() ? mailService.getSettings().statusinterval
                                                 : statusIntervalFromBody(interval);
    } else {
        mail = mailFromBody(body, &encryptionFromText);
        // Mail switched on that can never go out would look set up while nothing arrives.
        const std::string refusal = whyMailCannotGo(mail);
        if (!refusal.empty()) {
            std::cout << "MAIL SETTINGS REFUSED: " << refusal << std::endl;
            answerError(response, 400, refusal);
            return;
        }
        mail.keepPasswordOf(mailService.getSettings());
    }
    mailService.updateSettings(mail);
    answerEmptyObject(response);
}

void Api::postSettingsEmailTest(const httplib::Request& request, httplib::Response& response) {
    json body = parseBody(request);
    std::cout << "TEST settings" << printableBody(body) << std::endl;
    MailSettings mail = mailFromBody(body, [](const json& value) {
        return value.is_number() ? jsonToI32(value) : encryptionFromText(value);
    });
    mail.keepPasswordOf(mailService.getSettings());
    const int32_t result = mailService.sendTestMail(mail);
    answerJson(response, {{"status", result == 0 ? "ok" : "error"}});
}

}  // namespace vt
