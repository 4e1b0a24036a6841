#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace vt::platform {

// Every absolute path the service touches is built from one root. On the device the root is
// "/"; the sandbox entry point and tests move it into a directory of their own.
void setRoot(const std::string& dir);
std::string root();

// The absolute device path `absolute` (it must begin with "/") under the current root.
std::string path(const std::string& absolute);

// `text` with the root taken out of every path in it: a message names device paths.
std::string withoutRoot(std::string text);

// `text` as one single-quoted shell word that the shell does not interpret.
std::string shellQuote(const std::string& text);

// A rooted path, quoted for use inside a shell command.
std::string shellPath(const std::string& absolute);

struct Ports {
    uint16_t http = 80;
    uint16_t udp = 35430;
    uint16_t smtp = 25;
    uint16_t smtpStarttls = 587;
    uint16_t smtps = 465;
    std::string telegramApi = "https://api.telegram.org";
};

// Defaults as on the device; only the sandbox entry point and tests change them.
Ports ports();
void setPorts(const Ports& newPorts);

}  // namespace vt::platform
