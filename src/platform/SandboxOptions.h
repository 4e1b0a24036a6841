#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/Platform.h"

namespace vt::platform {

// The command line of middleware-sim:
//   --root DIR --http-port N --udp-port M [--telegram-api URL] [--smtp-ports P25,P587,P465]
struct SandboxOptions {
    std::string root;
    Ports ports;
};

// Parses the arguments after the program name. Throws std::invalid_argument with a message
// naming the offending option when an option is unknown, repeated, lacks its value or holds a
// malformed value, or when a required option is missing.
SandboxOptions parseSandboxOptions(const std::vector<std::string>& arguments);

std::string sandboxUsage();

// Points the platform seam at the sandbox.
void applySandboxOptions(const SandboxOptions& options);

}  // namespace vt::platform
