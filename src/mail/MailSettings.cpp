/*
 * Converts the mail settings between the JSON section "email" and the record, and carries a stored
 * password over to a newly posted record when it targets the same server and login.
 */
#include "mail/MailSettings.h"

#include "controller/JsonNumbers.h"

namespace vt {

MailSettings MailSettings::fromSection(const nlohmann::json& section) {
    // A copy read through the mutable accessor: a missing key reads as null, whose typed read
    // fails with the library's own message.
    nlohmann::json keys = section;
    MailSettings mail;
    mail.enabled = jsonToBool(keys["enabled"]);
    mail.notifications = jsonToBool(keys["notifications"]);
    mail.statusinterval = jsonToU64(keys["statusinterval"]);
    mail.sender_name = keys["sender_name"].get<std::string>();
    mail.sender_mail = keys["sender_mail"].get<std::string>();
    mail.receiver_mail = keys["receiver_mail"].get<std::string>();
    mail.host = keys["host"].get<std::string>();
    mail.port = jsonToU32(keys["port"]);
    mail.encryption = jsonToI32(keys["encryption"]);
    mail.user = keys["user"].get<std::string>();
    mail.password = keys["password"].get<std::string>();
    return mail;
}

void MailSettings::writeTo(nlohmann::json& section) const {
    // operator[] creates any key that is absent, so a partial section ends up with all eleven.
    section["enabled"] = enabled;
    section["notifications"] = notifications;
    section["statusinterval"] = statusinterval;
    section["sender_name"] = sender_name;
    section["sender_mail"] = sender_mail;
    section["receiver_mail"] = receiver_mail;
    section["host"] = host;
    section["port"] = port;
    section["encryption"] = encryption;
    section["user"] = user;
    section["password"] = password;
}

void MailSettings::keepPasswordOf(const MailSettings& stored) {
    // Example: a post with an empty password and the stored host, port, encryption and user gets
    // the stored password; the same post with another port keeps its empty password.
    if (password.empty() && host == stored.host && port == stored.port &&
        encryption == stored.encryption && user == stored.user)
        password = stored.password;
}

}  // namespace vt
