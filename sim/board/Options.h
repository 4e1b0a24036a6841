#pragma once

// The command line of board-sim (see sim/board/README.md for the user's view).

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "link/BoardProtocol.h"

namespace vt::boardsim {

struct Options {
    std::string root;
    std::string controlPath;  // empty: no control channel
    bool fast = false;

    std::optional<std::string> version;              // --version
    std::string versionFile = "res/fwversion.json";  // --fwversion-file

    // Wire pacing in bytes per second; 0 means as fast as the line takes them.
    unsigned linkRate = 960;
    unsigned bootRate = 1920;

    unsigned statusIntervalMs = 2000;
    unsigned resendMs = 1000;
    unsigned discoveryIntervalMs = 1000;
    unsigned bootloaderTimeoutMs = 3000;
    unsigned gpioPollMs = 10;

    uint64_t seed = 1;
    bool restartSequenceOnBoot = false;
    bool checkLineSpeed = true;
    bool bootReport = true;
    std::vector<BindingInfo> devices;

    // --write-image: produce a sandbox firmware image and exit.
    std::string writeImage;
    size_t imageSize = 4096;
};

// Parses the arguments after the program name. Throws std::invalid_argument naming the
// offending option.
Options parseOptions(const std::vector<std::string>& arguments);

std::string usage();

}  // namespace vt::boardsim
