#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "mail/MailSettings.h"

namespace vt {

// The sender of one mail: made for that mail from the server settings, it hands the message to
// the server with libcurl and is gone afterwards. The server's certificate and host name are
// always verified, against the system's certificate store.
class MailClient {
public:
    explicit MailClient(const MailSettings& settings);

    // Sends one HTML mail. Returns 0 when the server accepted it, otherwise libcurl's result code
    // (after the line "curl_easy_perform() failed: ..." on standard error), or -1 when no
    // libcurl handle could be made.
    int32_t send(const std::string& senderMail, const std::string& receiverMail,
                 const std::string& subject, const std::string& senderName,
                 const std::string& body);

    // The message as it goes to the server: headers, an empty line, the body, every line ended
    // by CR LF. Line breaks in the header values are removed, so that no setting can add a
    // header of its own.
    static std::string buildPayload(const std::string& senderMail, const std::string& receiverMail,
                                    const std::string& subject, const std::string& senderName,
                                    const std::string& body);

    // libcurl's read callback: copies the next part of the payload into `buffer`, at most
    // `size` × `count` bytes; 0 once the whole payload has been handed out.
    static size_t readPayload(char* buffer, size_t size, size_t count, void* client);

    // The transfer's address by encryption: 0 smtp:// on the SMTP port, 1 smtp:// on the
    // submission port, 2 smtps:// on the implicit TLS port; empty for any other value.
    std::string url() const;

    // Tests only: trust the certificate authority in `caFile` instead of the system's store
    // (empty: the system's store again). Verification itself is never turned off.
    static void setTestCertificateAuthority(const std::string& caFile);

private:
    static std::string testCertificateAuthority();

    std::string host;
    int32_t encryption = 0;
    std::string user;
    std::string password;
    std::string payload;
    size_t uploadPosition = 0;
};

}  // namespace vt
