/*
 * Runs a Python SMTP server as a child process in its own temporary directory, and the constructor
 * returns only after it printed READY. Mails it accepts are read back from numbered JSON files in
 * the mails subdirectory. The destructor kills the server before removing the directory.
 */
#include "support/SmtpTestServer.h"

#include <filesystem>
#include <stdexcept>

#include "support/Sandbox.h"

namespace vt::test {

namespace fs = std::filesystem;

SmtpTestServer::SmtpTestServer(Mode mode, const std::string& user, const std::string& password,
                               const std::string& certFile, const std::string& keyFile)
    : listenPort(claim.port()) {
    std::string pattern = (fs::temp_directory_path() / "vt-smtp-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr)
        throw std::runtime_error("mkdtemp failed");
    dir = pattern;
    fs::create_directory(dir + "/mails");
    const char* modeName = mode == Mode::Plain      ? "plain"
                           : mode == Mode::StartTls ? "starttls"
                                                    : "tls";
    // Debian's interpreter: another python3 earlier on PATH cannot import Debian's aiosmtpd.
    std::vector<std::string> argv = {"/usr/bin/python3",
                                     std::string(VT_SOURCE_DIR) + "/tests/support/smtp_server.py",
                                     "--mode",
                                     modeName,
                                     "--port",
                                     std::to_string(listenPort),
                                     "--user",
                                     user,
                                     "--password",
                                     password,
                                     "--out",
                                     dir + "/mails"};
    if (mode != Mode::Plain) {
        // Only the TLS modes pass certificate and key; in Plain mode the empty defaults are never
        // used.
        argv.insert(argv.end(), {"--cert", certFile, "--key", keyFile});
    }
    process = std::make_unique<ChildProcess>(argv, dir, dir + "/server.log");
    // If READY never appears, or the server ends first, the constructor throws with the server's
    // log.
    if (!process->waitForOutput("READY", test::PATIENT_WAIT_MS)) {
        throw std::runtime_error("SMTP test server did not start: " + process->output());
    }
}

SmtpTestServer::~SmtpTestServer() {
    process.reset();
    std::error_code ignored;
    fs::remove_all(dir, ignored);
}

std::vector<nlohmann::json> SmtpTestServer::mails() const {
    std::vector<nlohmann::json> found;
    // Files are read from mail-1 upward, stopping at the first missing number; with none, the
    // result is empty.
    for (size_t number = 1;; ++number) {
        const std::string path = dir + "/mails/mail-" + std::to_string(number) + ".json";
        if (!fs::exists(path))
            break;
        found.push_back(nlohmann::json::parse(readFile(path)));
    }
    return found;
}

bool SmtpTestServer::waitForMails(size_t count, int timeoutMs) const {
    // Each poll rereads all mail files; more than `count` mails also ends the wait.
    return waitUntil([&] { return mails().size() >= count; }, timeoutMs);
}

}  // namespace vt::test
