#include "mail/MailClient.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>

#include "mail/SmtpTrace.h"
#include "platform/Platform.h"

namespace vt {
namespace {

std::mutex certificateLock;
std::string certificateAuthorityFile;  // guarded by certificateLock; empty on the device

// A header value taken from the settings: CR and LF would end the header and start another.
std::string headerValue(std::string value) {
    value.erase(
        std::remove_if(value.begin(), value.end(), [](char c) { return c == '\r' || c == '\n'; }),
        value.end());
    return value;
}

// SMTP ends every line with CR LF, and servers refuse or misread a bare LF (the pages end
// their lines with LF alone); the text itself stays as it is.
std::string withCrLfLineEnds(const std::string& text) {
    std::string converted;
    converted.reserve(text.size() + text.size() / 16);
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r'))
            converted += '\r';
        converted += text[i];
    }
    return converted;
}

struct CurlCleanup {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};

struct ListCleanup {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

}  // namespace

MailClient::MailClient(const MailSettings& settings)
    : host(settings.host),
      encryption(settings.encryption),
      user(settings.user),
      password(settings.password) {}

void MailClient::setTestCertificateAuthority(const std::string& caFile) {
    std::lock_guard<std::mutex> guard(certificateLock);
    certificateAuthorityFile = caFile;
}

std::string MailClient::testCertificateAuthority() {
    std::lock_guard<std::mutex> guard(certificateLock);
    return certificateAuthorityFile;
}

std::string MailClient::url() const {
    const platform::Ports ports = platform::ports();
    switch (encryption) {
        case 0:
            return "smtp://" + host + ":" + std::to_string(ports.smtp);
        case 1:
            return "smtp://" + host + ":" + std::to_string(ports.smtpStarttls);
        case 2:
            return "smtps://" + host + ":" + std::to_string(ports.smtps);
        default:
            return "";
    }
}

std::string MailClient::buildPayload(const std::string& senderMail, const std::string& receiverMail,
                                     const std::string& subject, const std::string& senderName,
                                     const std::string& body) {
    std::string payload;
    payload += "To: " + headerValue(receiverMail) + "\r\n";
    payload += "From: " + headerValue(senderMail) + " (" + headerValue(senderName) + ")\r\n";
    payload += "Subject: " + headerValue(subject) + "\r\n";
    payload += "Content-Type: text/html; charset=UTF-8\r\n";
    payload += "\r\n";
    payload += withCrLfLineEnds(body) + "\r\n";
    return payload;
}

size_t MailClient::readPayload(char* buffer, size_t size, size_t count, void* client) {
    auto* self = static_cast<MailClient*>(client);
    if (size == 0 || count == 0 || self->uploadPosition >= self->payload.size())
        return 0;
    const size_t room = count > SIZE_MAX / size ? SIZE_MAX : size * count;
    const size_t length = std::min(room, self->payload.size() - self->uploadPosition);
    std::memcpy(buffer, self->payload.data() + self->uploadPosition, length);
    self->uploadPosition += length;
    return length;
}

int32_t MailClient::send(const std::string& senderMail, const std::string& receiverMail,
                         const std::string& subject, const std::string& senderName,
                         const std::string& body) {
    // libcurl's global set-up is not safe to race; a test mail and a status mail may be the
    // first two transfers at once.
    static const CURLcode globalSetUp = curl_global_init(CURL_GLOBAL_DEFAULT);
    (void)globalSetUp;
    std::unique_ptr<CURL, CurlCleanup> curl(curl_easy_init());
    if (!curl)
        return -1;
    CURL* handle = curl.get();
    curl_easy_setopt(handle, CURLOPT_USERNAME, user.c_str());
    curl_easy_setopt(handle, CURLOPT_PASSWORD, password.c_str());

    const std::string address = url();
    // STARTTLS is required: a server that does not offer it fails the transfer instead of
    // carrying the login in the clear.
    if (encryption == 1)
        curl_easy_setopt(handle, CURLOPT_USE_SSL, static_cast<long>(CURLUSESSL_ALL));
    const std::string caFile = testCertificateAuthority();
    if (!caFile.empty())
        curl_easy_setopt(handle, CURLOPT_CAINFO, caFile.c_str());
    curl_easy_setopt(handle, CURLOPT_URL, address.c_str());

    // The envelope addresses travel as SMTP command arguments: a line break there would start
    // a command of its own.
    const std::string envelopeSender = headerValue(senderMail);
    const std::string envelopeReceiver = headerValue(receiverMail);
    curl_easy_setopt(handle, CURLOPT_MAIL_FROM, envelopeSender.c_str());
    std::unique_ptr<curl_slist, ListCleanup> recipients(
        curl_slist_append(nullptr, envelopeReceiver.c_str()));
    curl_easy_setopt(handle, CURLOPT_MAIL_RCPT, recipients.get());

    payload = buildPayload(senderMail, receiverMail, subject, senderName, body);
    uploadPosition = 0;
    curl_easy_setopt(handle, CURLOPT_READFUNCTION, &MailClient::readPayload);
    curl_easy_setopt(handle, CURLOPT_READDATA, this);
    curl_easy_setopt(handle, CURLOPT_UPLOAD, 1L);

    SmtpTrace trace(password);
    curl_easy_setopt(handle, CURLOPT_DEBUGFUNCTION, &SmtpTrace::callback);
    curl_easy_setopt(handle, CURLOPT_DEBUGDATA, &trace);
    curl_easy_setopt(handle, CURLOPT_VERBOSE, 1L);

    const CURLcode result = curl_easy_perform(handle);
    if (result != CURLE_OK)
        std::fprintf(stderr, "curl_easy_perform() failed: %s\n", curl_easy_strerror(result));
    return static_cast<int32_t>(result);
}

}  // namespace vt
