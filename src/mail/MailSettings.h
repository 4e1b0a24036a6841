#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

namespace vt {

// The mail settings, kept in the settings section "email" under the keys of the same names.
struct MailSettings {
    // Status mails go out only while true; the test mail does not look at it.
    bool enabled = false;
    // Stored, written back and reported only.
    bool notifications = false;
    // Milliseconds between two status mails; 0 means no status mails.
    uint64_t statusinterval = 0;
    std::string sender_name;
    std::string sender_mail;
    std::string receiver_mail;
    // SMTP server, host name or address.
    std::string host;
    // Stored and reported only: the port of a transfer follows from `encryption`.
    uint32_t port = 0;
    // 0: plain SMTP; 1: SMTP with STARTTLS required; 2: SMTP over implicit TLS.
    int32_t encryption = 0;
    std::string user;
    std::string password;

    // Reads the eleven keys of a section "email". A missing key or one of the wrong kind throws
    // the JSON library's type error.
    static MailSettings fromSection(const nlohmann::json& section);
    // Writes the eleven keys into `section`, replacing their values.
    void writeTo(nlohmann::json& section) const;

    // The password is never shown, so a form posts it empty unless the user typed a new one.
    // An empty password then stands for `stored`'s, but only for the same server, port,
    // encryption and login: whoever changes where or how the mail goes cannot have the stored
    // password sent there, nor sent in clear.
    void keepPasswordOf(const MailSettings& stored);
};

}  // namespace vt
