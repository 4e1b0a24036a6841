#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/Platform.h"

namespace vt::platform {

// The command line of middleware-sim:
//   --root DIR --http-port N --udp-port M [--telegram-api URL] [--smtp-ports P25,P587,P465]
//   [--test-ca FILE]
struct SandboxOptions {
    std::string root;
    Ports ports;
    // A certificate authority that the Telegram and mail clients trust instead of the system's
    // store (for stand-ins that serve TLS); empty: the system's store.
    std::string testCertificateAuthority;
};

// Parses the arguments after the program name. Throws std::invalid_argument with a message
// naming the offending option when an option is unknown, repeated, lacks its value or holds a
// malformed value, or when a required option is missing.
SandboxOptions parseSandboxOptions(const std::vector<std::string>& arguments);

std::string sandboxUsage();

// The sandbox runs its shell commands with the caller's PATH, which must put stand-ins of the
// tools that change the machine first. Returns a description ("reboot is /usr/sbin/reboot")
// of the first of `reboot`, `systemctl` and `date` that `pathVariable` resolves into the
// system's own directories, or nothing when each is a stand-in elsewhere (or is not found).
std::optional<std::string> systemToolOnPath(const std::string& pathVariable);

// Points the platform seam at the sandbox (the certificate authority is for the caller to
// hand to the clients).
void applySandboxOptions(const SandboxOptions& options);

}  // namespace vt::platform
