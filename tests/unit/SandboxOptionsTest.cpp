/*
 * Checks that parseSandboxOptions reads a sandbox command line into a root, ports and an optional
 * test certificate authority and throws std::invalid_argument for malformed ones. Also checks that
 * systemToolOnPath refuses a PATH where a tool resolves to the machine's own program, and that
 * path and shellPath put the root in front of absolute paths.
 */
#include "platform/SandboxOptions.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/Platform.h"
#include "support/Sandbox.h"

namespace vt::platform {
namespace {

using Args = std::vector<std::string>;

TEST(SandboxOptions, ParsesTheRequiredAndOptionalOptions) {
    // --smtp-ports takes three comma-separated ports, given in the order smtp, smtpStarttls,
    // smtps.
    auto options = parseSandboxOptions(
        {"--root", "/tmp/box", "--http-port", "8080", "--udp-port", "35431", "--telegram-api",
         "http://127.0.0.1:9000", "--smtp-ports", "2525,2587,2465", "--test-ca", "/tmp/ca.pem"});
    EXPECT_EQ(options.root, "/tmp/box");
    EXPECT_EQ(options.testCertificateAuthority, "/tmp/ca.pem");
    EXPECT_EQ(options.ports.http, 8080);
    EXPECT_EQ(options.ports.udp, 35431);
    EXPECT_EQ(options.ports.telegramApi, "http://127.0.0.1:9000");
    EXPECT_EQ(options.ports.smtp, 2525);
    EXPECT_EQ(options.ports.smtpStarttls, 2587);
    EXPECT_EQ(options.ports.smtps, 2465);
}

TEST(SandboxOptions, OptionalOptionsKeepTheDeviceDefaults) {
    // Options may come in any order; omitted optional ones keep the values checked below.
    auto options = parseSandboxOptions({"--udp-port", "1", "--root", "/r", "--http-port", "2"});
    EXPECT_EQ(options.ports.telegramApi, "https://api.telegram.org");
    EXPECT_EQ(options.testCertificateAuthority, "");
    EXPECT_EQ(options.ports.smtp, 25);
    EXPECT_EQ(options.ports.smtpStarttls, 587);
    EXPECT_EQ(options.ports.smtps, 465);
}

TEST(SandboxOptions, RejectsBadCommandLines) {
    // Refused: nothing given, a required option missing, an unknown option, an option without its
    // value, a relative root, a port that is not all digits or lies outside 1 to 65535, a repeated
    // option, two or four SMTP ports, and a bare argument.
    const std::vector<Args> bad = {
        {},
        {"--root", "/r", "--http-port", "1"},
        {"--root", "/r", "--http-port", "1", "--udp-port", "2", "--verbose"},
        {"--root", "/r", "--http-port", "1", "--udp-port"},
        {"--root", "relative", "--http-port", "1", "--udp-port", "2"},
        {"--root", "/r", "--http-port", "80a", "--udp-port", "2"},
        {"--root", "/r", "--http-port", "0", "--udp-port", "2"},
        {"--root", "/r", "--http-port", "65536", "--udp-port", "2"},
        {"--root", "/r", "--http-port", "-1", "--udp-port", "2"},
        {"--root", "/r", "--root", "/s", "--http-port", "1", "--udp-port", "2"},
        {"--root", "/r", "--http-port", "1", "--udp-port", "2", "--smtp-ports", "1,2"},
        {"--root", "/r", "--http-port", "1", "--udp-port", "2", "--smtp-ports", "1,2,3,"},
        {"--root", "/r", "--http-port", "1", "--udp-port", "2", "--test-ca"},
        {"/r", "--http-port", "1", "--udp-port", "2"},
    };
    for (const auto& arguments : bad) {
        std::string joined;
        for (const auto& a : arguments)
            joined += a + " ";
        EXPECT_THROW(parseSandboxOptions(arguments), std::invalid_argument) << joined;
    }
}

TEST(SandboxOptions, SystemToolsOnPathAreFoundStandInsAreNot) {
    namespace fs = std::filesystem;
    test::Sandbox sandbox;
    const std::string standIns = sandbox.dir() + "/stand-ins";
    const std::string partial = sandbox.dir() + "/partial";
    const std::string linked = sandbox.dir() + "/linked";
    for (const auto& dir : {standIns, partial, linked})
        fs::create_directories(dir);
    const std::string fakeTool = std::string(VT_SOURCE_DIR) + "/sim/tools/fake-tool";
    for (const char* tool : {"reboot", "systemctl", "date"})
        fs::create_symlink(fakeTool, standIns + "/" + tool);
    fs::create_symlink(fakeTool, partial + "/reboot");
    // A link named like a stand-in that leads back to the machine's own tool.
    fs::create_symlink(fs::canonical("/bin/date"), linked + "/date");
    const std::string system = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";

    struct Case {
        const char* name;
        std::string path;
        const char* refusedTool;  // nullptr: accepted
    };
    // An empty refusedTool means a refusal is expected but its tool is not checked. Because linked
    // comes first, date resolves to the real program and is refused, while a PATH where nothing is
    // found is accepted.
    const Case cases[] = {
        {"stand-ins first", standIns + ":" + system, nullptr},
        {"only the system's tools", system, ""},
        {"some stand-ins missing", partial + ":" + system, ""},
        {"a link into the system", linked + ":" + standIns + ":" + system, "date"},
        {"nothing found at all", sandbox.dir() + "/none", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A refusal is a message starting with the tool name and " is ", checked below.
        const auto refused = systemToolOnPath(c.path);
        if (!c.refusedTool) {
            EXPECT_FALSE(refused.has_value()) << *refused;
            continue;
        }
        ASSERT_TRUE(refused.has_value());
        EXPECT_NE(refused->rfind("reboot is " + partial, 0), 0u) << *refused;
        if (*c.refusedTool) {
            EXPECT_EQ(refused->rfind(std::string(c.refusedTool) + " is ", 0), 0u) << *refused;
        }
    }
}

// The trailing slash of the root is not doubled, and a relative path throws. In shellPath each
// quote is closed, escaped and reopened, so it's becomes 'it'\''s' inside single quotes.
TEST(PlatformPaths, RootsAbsolutePathsAndQuotesThemForTheShell) {
    setRoot("/tmp/box/");
    EXPECT_EQ(path("/data/x.json"), "/tmp/box/data/x.json");
    EXPECT_EQ(shellPath("/data/it's"), "'/tmp/box/data/it'\\''s'");
    setRoot("/");
    EXPECT_EQ(path("/data/x.json"), "/data/x.json");
    EXPECT_THROW(path("data/x.json"), std::invalid_argument);
}

}  // namespace
}  // namespace vt::platform
