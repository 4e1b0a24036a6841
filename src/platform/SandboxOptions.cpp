/*
 * Reads the sandbox's command line into SandboxOptions and installs it through setRoot and
 * setPorts. It also checks that a PATH does not lead the sandbox's shell commands to the real
 * reboot, systemctl or date. parseSandboxOptions walks the arguments as option and value pairs,
 * parsing ports with parsePort and parseSmtpPorts. systemToolOnPath finds each tool with
 * findOnPath and judges where it lives with isSystemDirectory.
 */
#include "platform/SandboxOptions.h"

#include <unistd.h>

#include <filesystem>
#include <set>
#include <sstream>
#include <stdexcept>

namespace vt::platform {
namespace {

uint16_t parsePort(const std::string& option, const std::string& text) {
    // Allowing at most five digits keeps stoul from overflowing. "", "0", "65536" and "8o" all get
    // the same message.
    bool digitsOnly = !text.empty() && text.size() <= 5 &&
                      text.find_first_not_of("0123456789") == std::string::npos;
    unsigned long value = digitsOnly ? std::stoul(text) : 0;
    if (!digitsOnly || value == 0 || value > 65535) {
        throw std::invalid_argument(option + " needs a port number from 1 to 65535, got '" + text +
                                    "'");
    }
    return static_cast<uint16_t>(value);
}

void parseSmtpPorts(const std::string& text, Ports& ports) {
    std::vector<std::string> fields;
    std::stringstream stream(text);
    std::string field;
    while (std::getline(stream, field, ','))
        fields.push_back(field);
    // getline yields no field for a trailing comma, so "25,587,465," splits into three fields and
    // only the last-byte check catches it. An empty middle field reaches parsePort and is refused
    // there. text is never empty here, because the caller refuses empty values.
    if (fields.size() != 3 || text.back() == ',') {
        throw std::invalid_argument("--smtp-ports needs three ports P25,P587,P465, got '" + text +
                                    "'");
    }
    ports.smtp = parsePort("--smtp-ports", fields[0]);
    ports.smtpStarttls = parsePort("--smtp-ports", fields[1]);
    ports.smtps = parsePort("--smtp-ports", fields[2]);
}

// Where the system keeps its own programs (also after symbolic links are followed: on a merged
// /usr, /sbin/reboot is a link into /usr/bin).
bool isSystemDirectory(const std::filesystem::path& directory) {
    static const std::set<std::string> programDirectories = {
        "/bin", "/sbin", "/usr/bin", "/usr/sbin", "/usr/local/bin", "/usr/local/sbin", "/usr/games",
    };
    const std::string text = directory.lexically_normal().string();
    // Program directories must match exactly, while the library trees count together with
    // everything beneath them, such as a helper under /usr/lib.
    if (programDirectories.count(text) != 0)
        return true;
    for (const char* libraries : {"/lib/", "/lib64/", "/usr/lib/", "/usr/libexec/"}) {
        if (text.rfind(libraries, 0) == 0)
            return true;
    }
    return false;
}

// The first executable `tool` in the PATH list, as the shell would find it; empty when none.
std::filesystem::path findOnPath(const std::string& tool, const std::string& pathVariable) {
    std::stringstream entries(pathVariable);
    std::string entry;
    while (std::getline(entries, entry, ':')) {
        // An empty PATH entry means the current directory, as in the shell.
        const std::filesystem::path candidate =
            std::filesystem::path(entry.empty() ? "." : entry) / tool;
        std::error_code error;
        // A failed check, such as a missing entry or no permission, moves on to the next entry.
        if (std::filesystem::is_regular_file(candidate, error) &&
            ::access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
    }
    return {};
}

}  // namespace

std::optional<std::string> systemToolOnPath(const std::string& pathVariable) {
    for (const char* tool : {"reboot", "systemctl", "date"}) {
        const std::filesystem::path found = findOnPath(tool, pathVariable);
        if (found.empty())
            continue;
        std::error_code error;
        const std::filesystem::path directory = std::filesystem::weakly_canonical(
            std::filesystem::absolute(found.parent_path()), error);
        const std::filesystem::path target = std::filesystem::canonical(found, error);
        if (isSystemDirectory(found.parent_path()) || isSystemDirectory(directory) ||
            (!target.empty() && isSystemDirectory(target.parent_path()))) {
            return std::string(tool) + " is " + found.string() +
                   (target.empty() || target == found ? "" : " (" + target.string() + ")");
        }
    }
    return std::nullopt;
}

std::string sandboxUsage() {
    return "usage: middleware-sim --root DIR --http-port N --udp-port M [--telegram-api URL] "
           "[--smtp-ports P25,P587,P465] [--test-ca FILE]";
}

SandboxOptions parseSandboxOptions(const std::vector<std::string>& arguments) {
    SandboxOptions options;
    std::set<std::string> seen;
    for (size_t i = 0; i < arguments.size(); ++i) {
        const std::string& option = arguments[i];
        static const std::set<std::string> known = {"--root",         "--http-port",  "--udp-port",
                                                    "--telegram-api", "--smtp-ports", "--test-ca"};
        if (known.count(option) == 0)
            throw std::invalid_argument("unknown option '" + option + "'");
        if (!seen.insert(option).second) {
            throw std::invalid_argument(option + " given more than once");
        }
        // The value is the next argument whatever it looks like, so "--root --udp-port" takes
        // "--udp-port" as the root. Refusing empty values also keeps value.front() below valid.
        if (i + 1 >= arguments.size() || arguments[i + 1].empty()) {
            throw std::invalid_argument(option + " needs a value");
        }
        const std::string& value = arguments[++i];
        if (option == "--root") {
            if (value.front() != '/')
                throw std::invalid_argument("--root needs an absolute path");
            options.root = value;
        } else if (option == "--http-port") {
            options.ports.http = parsePort(option, value);
        } else if (option == "--udp-port") {
            options.ports.udp = parsePort(option, value);
        } else if (option == "--telegram-api") {
            options.ports.telegramApi = value;
        } else if (option == "--test-ca") {
            options.testCertificateAuthority = value;
        } else {
            parseSmtpPorts(value, options.ports);
        }
    }
    // Required options are checked after the loop, so they may come in any order on the command
    // line.
    for (const char* required : {"--root", "--http-port", "--udp-port"}) {
        if (seen.count(required) == 0) {
            throw std::invalid_argument(std::string("missing ") + required);
        }
    }
    return options;
}

void applySandboxOptions(const SandboxOptions& options) {
    setRoot(options.root);
    setPorts(options.ports);
}

}  // namespace vt::platform
