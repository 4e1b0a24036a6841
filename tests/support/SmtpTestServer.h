#pragma once

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/Patience.h"
#include "support/ServiceProcess.h"

namespace vt::test {

// A real SMTP server on a claimed local port (Debian's aiosmtpd, run by /usr/bin/python3 from
// smtp_server.py) that requires a login and keeps every mail it accepts.
class SmtpTestServer {
public:
    enum class Mode { Plain, StartTls, ImplicitTls };

    // `certFile` and `keyFile` are needed for the two TLS modes.
    SmtpTestServer(Mode mode, const std::string& user, const std::string& password,
                   const std::string& certFile = "", const std::string& keyFile = "");
    ~SmtpTestServer();
    SmtpTestServer(const SmtpTestServer&) = delete;
    SmtpTestServer& operator=(const SmtpTestServer&) = delete;

    int port() const { return listenPort; }
    // The accepted mails, oldest first: objects with "mail_from", "rcpt_tos", "login", "tls"
    // (whether the mail came over TLS) and "content" (the message as received).
    std::vector<nlohmann::json> mails() const;
    bool waitForMails(size_t count, int timeoutMs = PATIENT_WAIT_MS) const;

private:
    std::string dir;
    PortClaim claim;
    int listenPort;
    std::unique_ptr<ChildProcess> process;
};

}  // namespace vt::test
