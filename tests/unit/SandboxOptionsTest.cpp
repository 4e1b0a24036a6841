#include "platform/SandboxOptions.h"

#include <gtest/gtest.h>

#include "platform/Platform.h"

namespace vt::platform {
namespace {

using Args = std::vector<std::string>;

TEST(SandboxOptions, ParsesTheRequiredAndOptionalOptions) {
    auto options = parseSandboxOptions({"--root", "/tmp/box", "--http-port", "8080", "--udp-port",
                                        "35431", "--telegram-api", "http://127.0.0.1:9000",
                                        "--smtp-ports", "2525,2587,2465"});
    EXPECT_EQ(options.root, "/tmp/box");
    EXPECT_EQ(options.ports.http, 8080);
    EXPECT_EQ(options.ports.udp, 35431);
    EXPECT_EQ(options.ports.telegramApi, "http://127.0.0.1:9000");
    EXPECT_EQ(options.ports.smtp, 2525);
    EXPECT_EQ(options.ports.smtpStarttls, 2587);
    EXPECT_EQ(options.ports.smtps, 2465);
}

TEST(SandboxOptions, OptionalOptionsKeepTheDeviceDefaults) {
    auto options = parseSandboxOptions({"--udp-port", "1", "--root", "/r", "--http-port", "2"});
    EXPECT_EQ(options.ports.telegramApi, "https://api.telegram.org");
    EXPECT_EQ(options.ports.smtp, 25);
    EXPECT_EQ(options.ports.smtpStarttls, 587);
    EXPECT_EQ(options.ports.smtps, 465);
}

TEST(SandboxOptions, RejectsBadCommandLines) {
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
        {"/r", "--http-port", "1", "--udp-port", "2"},
    };
    for (const auto& arguments : bad) {
        std::string joined;
        for (const auto& a : arguments)
            joined += a + " ";
        EXPECT_THROW(parseSandboxOptions(arguments), std::invalid_argument) << joined;
    }
}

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
