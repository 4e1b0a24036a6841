/*
 * Turns board-sim's argument list into an Options value in two passes. The first pass checks every
 * word against the known flags and valued options, refuses repeats except --device, and collects
 * the values. The second pass validates and applies them. With --write-image only the image values
 * are taken; otherwise --root is required and the timing, control, version and device settings are
 * filled in, with --fast changing the defaults before explicit numbers are applied.
 */
#include "board/Options.h"

#include <map>
#include <set>
#include <stdexcept>

namespace vt::boardsim {
namespace {

uint64_t parseNumber(const std::string& option, const std::string& text, uint64_t max) {
    size_t used = 0;
    uint64_t value = 0;
    try {
        // stoull would accept a leading minus and wrap it into a huge value, so signs are refused
        // here.
        if (text.empty() || text[0] == '-' || text[0] == '+')
            throw std::invalid_argument("");
        // Base 0 accepts decimal, 0x hex and leading-zero octal: "0x10" gives 16, while "08" stops
        // after "0", so used is 1 and the text is rejected below.
        value = std::stoull(text, &used, 0);
    } catch (const std::exception&) {
        // Every conversion error, out of range included, ends in the same message below.
        used = 0;
    }
    if (used == 0 || used != text.size() || value > max) {
        throw std::invalid_argument(option + " needs a number up to " + std::to_string(max) +
                                    ", got '" + text + "'");
    }
    return value;
}

BindingInfo parseDevice(const std::string& text) {
    // Only the first colon splits the text, so "1:2:3" leaves "2:3" as the address, which
    // parseNumber then refuses.
    size_t colon = text.find(':');
    if (colon == std::string::npos) {
        throw std::invalid_argument("--device needs TYPE:ADDRESS, got '" + text + "'");
    }
    BindingInfo device{};
    // Both halves take the same number forms as parseNumber, up to 32 bits.
    device.type = static_cast<uint32_t>(parseNumber("--device", text.substr(0, colon), 0xFFFFFFFF));
    device.address =
        static_cast<uint32_t>(parseNumber("--device", text.substr(colon + 1), 0xFFFFFFFF));
    return device;
}

}  // namespace

std::string usage() {
    return "usage: board-sim --root DIR [--fast] [--control PATH|--no-control] [--version TEXT]\n"
           "                 [--fwversion-file FILE] [--link-rate BPS] [--boot-rate BPS]\n"
           "                 [--status-interval MS] [--resend MS] [--discovery-interval MS]\n"
           "                 [--bootloader-timeout MS] [--gpio-poll MS] [--seed N]\n"
           "                 [--device TYPE:ADDRESS]... [--restart-sequence-on-boot]\n"
           "                 [--no-boot-report] [--no-line-speed-check]\n"
           "       board-sim --write-image FILE [--version TEXT|--fwversion-file FILE]\n"
           "                 [--image-size BYTES]";
}

Options parseOptions(const std::vector<std::string>& arguments) {
    static const std::set<std::string> flags = {"--fast", "--no-control",
                                                "--restart-sequence-on-boot", "--no-boot-report",
                                                "--no-line-speed-check"};
    static const std::set<std::string> valued = {"--root",
                                                 "--control",
                                                 "--version",
                                                 "--fwversion-file",
                                                 "--link-rate",
                                                 "--boot-rate",
                                                 "--status-interval",
                                                 "--resend",
                                                 "--discovery-interval",
                                                 "--bootloader-timeout",
                                                 "--gpio-poll",
                                                 "--seed",
                                                 "--device",
                                                 "--write-image",
                                                 "--image-size"};
    Options options;
    std::set<std::string> seen;
    std::map<std::string, std::string> values;
    bool devicesGiven = false;
    for (size_t i = 0; i < arguments.size(); ++i) {
        const std::string& option = arguments[i];
        bool isFlag = flags.count(option) != 0;
        if (!isFlag && valued.count(option) == 0) {
            throw std::invalid_argument("unknown option '" + option + "'");
        }
        // Only --device may repeat; every other option, flag or valued, may appear once.
        if (option != "--device" && !seen.insert(option).second) {
            throw std::invalid_argument(option + " given more than once");
        }
        if (isFlag)
            continue;
        if (i + 1 >= arguments.size())
            throw std::invalid_argument(option + " needs a value");
        // The next word is taken as the value even when it looks like an option, so "--version
        // --fast" sets the version to "--fast".
        const std::string& value = arguments[++i];
        if (option == "--device") {
            options.devices.push_back(parseDevice(value));
            devicesGiven = true;
        } else {
            values[option] = value;
        }
    }

    // Image mode returns before any other value is checked, so a --root or a timing option given
    // alongside it is accepted and ignored.
    if (values.count("--write-image")) {
        options.writeImage = values["--write-image"];
        if (values.count("--version"))
            options.version = values["--version"];
        if (values.count("--fwversion-file"))
            options.versionFile = values["--fwversion-file"];
        if (values.count("--image-size")) {
            // The image size is capped at 0xFFFF bytes.
            options.imageSize = parseNumber("--image-size", values["--image-size"], 0xFFFF);
        }
        return options;
    }
    if (values.count("--image-size")) {
        throw std::invalid_argument("--image-size belongs to --write-image");
    }

    if (!values.count("--root") || values["--root"].empty() || values["--root"][0] != '/') {
        throw std::invalid_argument("--root needs an absolute directory");
    }
    options.root = values["--root"];
    // Trailing slashes are trimmed, but a lone "/" is kept: "/srv/sb//" becomes "/srv/sb".
    while (options.root.size() > 1 && options.root.back() == '/')
        options.root.pop_back();

    options.fast = seen.count("--fast") != 0;
    // These settings replace only the defaults; the number calls below run later, so an explicit
    // --resend or --link-rate still overrides --fast.
    if (options.fast) {
        // Fast enough that tests do not wait on the wire, slow enough that the service's
        // 5-ms reader keeps up and nothing piles up unread.
        options.linkRate = 40000;
        options.bootRate = 0;
        options.statusIntervalMs = 500;
        options.resendMs = 500;
        options.discoveryIntervalMs = 100;
        options.bootloaderTimeoutMs = 1000;
        options.gpioPollMs = 5;
    }
    if (seen.count("--no-control") && values.count("--control")) {
        throw std::invalid_argument("--control and --no-control exclude each other");
    }
    if (values.count("--control")) {
        options.controlPath = values["--control"];
        if (options.controlPath.empty())
            throw std::invalid_argument("--control needs a path");
    } else if (!seen.count("--no-control")) {
        // Without either option, the socket sits inside the root, for example
        // "/srv/sb/board-sim.sock".
        options.controlPath = options.root + "/board-sim.sock";
    }
    if (values.count("--version"))
        options.version = values["--version"];
    if (values.count("--fwversion-file"))
        options.versionFile = values["--fwversion-file"];

    // An option that is absent leaves target as it is, whether that is the default or the --fast
    // value.
    auto number = [&](const char* name, unsigned& target, uint64_t min, uint64_t max) {
        if (!values.count(name))
            return;
        uint64_t value = parseNumber(name, values[name], max);
        if (value < min) {
            throw std::invalid_argument(std::string(name) + " needs at least " +
                                        std::to_string(min));
        }
        // Each max passed below fits in 32 bits, so the cast keeps the parsed value.
        target = static_cast<unsigned>(value);
    };
    number("--link-rate", options.linkRate, 1, 10000000);
    number("--boot-rate", options.bootRate, 0, 10000000);
    number("--status-interval", options.statusIntervalMs, 10, 3600000);
    number("--resend", options.resendMs, 10, 3600000);
    number("--discovery-interval", options.discoveryIntervalMs, 10, 3600000);
    number("--bootloader-timeout", options.bootloaderTimeoutMs, 10, 3600000);
    number("--gpio-poll", options.gpioPollMs, 1, 1000);
    if (values.count("--seed"))
        options.seed = parseNumber("--seed", values["--seed"], UINT64_MAX);

    options.restartSequenceOnBoot = seen.count("--restart-sequence-on-boot") != 0;
    options.bootReport = seen.count("--no-boot-report") == 0;
    options.checkLineSpeed = seen.count("--no-line-speed-check") == 0;
    // The default devices are used only when no --device appears; a single --device replaces all
    // three.
    if (!devicesGiven) {
        // A fan, a light and a hydro sensor within radio range.
        options.devices = {{1, 0x00A1F00D}, {2, 0x00B2C0DE}, {3, 0x00C3BEEF}};
    }
    return options;
}

}  // namespace vt::boardsim
