/*
 * These tests check the readers that pull Wi-Fi data out of command output text: network names and
 * signal texts per line, signal texts turned into numbers, names and signals joined into a sorted
 * result, an interface's address and mask, and the associated network name. The readers go line by
 * line, and a carriage return ends a line just as a newline does. The last test takes the regular
 * expressions in its body, plus addressByPatterns, as the reference and checks that the readers
 * agree with them on random short texts.
 */
#include "network/WifiOutput.h"
#include "support/WifiPatterns.h"

#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

namespace vt::wifi {
namespace {

using Names = std::vector<std::string>;

// Each line gives at most one name and one signal. The name is everything after the last "SSID: "
// on the line, and the signal is the text between a "signal: " and the last " dBm" that follows
// it. So "signal:  dBm" gives an empty text, and "signal: dBm" gives nothing.
TEST(WifiScan, NamesAndSignalsLineByLine) {
    struct Case {
        const char* what;
        std::string output;
        Names names;
        Names signals;
    };
    const Case cases[] = {
        {"iw output",
         "BSS 00:11:22:33:44:55(on wlan0)\n\tsignal: -48.00 dBm\n\tSSID: GrowRoom\n"
         "BSS 66:77:88:99:aa:bb(on wlan0)\n\tsignal: -71.00 dBm\n\tSSID: Neighbour Cafe\n",
         {"GrowRoom", "Neighbour Cafe"},
         {"-48.00", "-71.00"}},
        {"hidden network", "\tsignal: -60.00 dBm\n\tSSID: \n", {""}, {"-60.00"}},
        {"rest of the line after the last key",
         "SSID: a SSID: b\r\tSSID: x y \n",
         {"b", "x y "},
         {}},
        {"carriage return ends a line", "\tSSID: one\r\tsignal: -1 dBm\r", {"one"}, {"-1"}},
        {"signal runs to the last unit", "signal: -5 dBm, was signal: -7 dBm (avg)", {}, {"-7"}},
        {"signal without unit or text", "signal: -5\nsignal:  dBm\nsignal: dBm\n", {}, {""}},
        {"garbage", std::string("\x01\xff SSIDx: q\n\0SSID:\n", 18), {}, {}},
        {"no output", "", {}, {}},
    };
    // Both readers run on every case, so each expectation also shows what the other key yields,
    // including when it yields nothing.
    for (const auto& c : cases) {
        EXPECT_EQ(scanNames(c.output), c.names) << c.what;
        EXPECT_EQ(scanSignals(c.output), c.signals) << c.what;
    }
}

// Leading blanks are skipped and text after the number is ignored, so "-50.25 avg" reads as
// -50.25.
TEST(WifiScan, SignalTextsAsNumbers) {
    struct Case {
        const char* text;
        float value;
    };
    const Case numbers[] = {
        {"-48.00", -48.0f}, {"  -67.5", -67.5f}, {"-45", -45.0f}, {"-50.25 avg", -50.25f},
        {"12", 12.0f},      {"-1e1", -10.0f},    {".5", 0.5f},    {"-3.", -3.0f}};
    for (const auto& c : numbers)
        EXPECT_EQ(signalValue(c.text), c.value) << c.text;

    // A text with no leading number throws invalid_argument, and so do nan and the infinities.
    for (const char* text : {"", "dBm", "-", "nan", "inf", "-inf", "abc -5", "."})
        EXPECT_THROW(signalValue(text), std::invalid_argument) << text;
    // Values beyond float range throw out_of_range, and so does the underflow 1e-50.
    for (const char* text : {"1e39", "-1e39", "1e-50"})
        EXPECT_THROW(signalValue(text), std::out_of_range) << text;
}

// The n-th name takes the n-th signal before hidden names are dropped. In the first call, Far gets
// -80, the hidden entry uses up -10, Near gets -40, and Unmeasured has no signal left, so it gets
// 0. Sorted, that gives 0, -40, -80.
TEST(WifiScan, ResultPairsByPositionDropsHiddenAndSortsStrongestFirst) {
    auto result = scanResult({"Far", "", "Near", "Unmeasured"}, {"-80", "-10", "-40"});
    ASSERT_EQ(result.size(), 3u);
    EXPECT_EQ(result[0].ssid, "Unmeasured");  // no signal line: 0 dBm
    EXPECT_EQ(result[0].signal, 0.0f);
    EXPECT_EQ(result[1].ssid, "Near");
    EXPECT_EQ(result[1].signal, -40.0f);
    EXPECT_EQ(result[2].ssid, "Far");

    // More signal lines than names: the extra ones are never read.
    result = scanResult({"Only"}, {"-30", "not a number"});
    ASSERT_EQ(result.size(), 1u);
    EXPECT_EQ(result[0].signal, -30.0f);

    // The signal that belongs to a name must parse, so "strong" for B throws.
    EXPECT_THROW(scanResult({"A", "B"}, {"-30", "strong"}), std::invalid_argument);
    EXPECT_TRUE(scanResult({}, {"-30"}).empty());
}

TEST(WifiScan, TenThousandNetworksAndAnEndlessLine) {
    std::string output;
    // The signals run from -0.00 to -89.00. Since -0.0f compares equal to 0.0f, the strongest
    // entry checks as 0.
    for (int i = 0; i < 10000; ++i) {
        output += "BSS x\n\tsignal: -" + std::to_string(i % 90) + ".00 dBm\n\tSSID: net" +
                  std::to_string(i) + "\n";
    }
    // One line of several megabytes: a backtracking matcher would run out of stack here.
    output += std::string(4 << 20, 'a') + " SSID: tail signal: -1 dBm Mask:1.2.3.4";
    const auto names = scanNames(output);
    ASSERT_EQ(names.size(), 10001u);
    const auto result = scanResult(names, scanSignals(output));
    ASSERT_EQ(result.size(), 10001u);
    EXPECT_EQ(result.front().signal, 0.0f);
    EXPECT_EQ(result.back().signal, -89.0f);
    // The tail line has "Mask:" but no "addr:", and no line starts with inet, so no address is
    // found.
    EXPECT_FALSE(interfaceAddress(output));
}

// There are two forms. One is "addr:IP ... Mask:M" anywhere on a line, where the last address
// before the last mask is used. The other is "inet IP netmask M", which must come first on the
// line apart from whitespace, with whitespace between the parts and nothing glued to the mask. The
// first line that matches either form wins, and on that line the old form comes first. Both parts
// must be on the same line.
TEST(WifiInterface, AddressAndMaskOnOneLine) {
    struct Case {
        const char* what;
        std::string output;
        const char* ip;  // nullptr: none found
        const char* subnet;
    };
    const Case cases[] = {
        {"busybox ifconfig",
         "wlan0     Link encap:Ethernet  HWaddr B8:27:EB:12:34:56\n"
         "          inet addr:192.168.4.1  Bcast:192.168.4.255  Mask:255.255.255.0\n"
         "          inet6 addr: fe80::1/64 Scope:Link\n",
         "192.168.4.1", "255.255.255.0"},
        {"no Mask part", "inet addr:10.0.0.7  Bcast:10.0.0.255\n", nullptr, nullptr},
        {"mask on the next line", "inet addr:10.0.0.7\nMask:255.0.0.0\n", nullptr, nullptr},
        {"Debian's net-tools ifconfig",
         "wlan0: flags=4163<UP,BROADCAST,RUNNING,MULTICAST>  mtu 1500\n"
         "        inet 192.168.178.23  netmask 255.255.255.0  broadcast 192.168.178.255\n"
         "        inet6 fe80::ba27:ebff:fe12:3456  prefixlen 64  scopeid 0x20<link>\n"
         "        ether b8:27:eb:12:34:56  txqueuelen 1000  (Ethernet)\n",
         "192.168.178.23", "255.255.255.0"},
        {"net-tools without broadcast", "\tinet 10.0.0.7\tnetmask 255.0.0.0", "10.0.0.7",
         "255.0.0.0"},
        {"net-tools address alone", "        inet 10.0.0.7\n        netmask 255.0.0.0\n", nullptr,
         nullptr},
        {"inet6 is no address", "        inet6 fe80::1  prefixlen 64  scopeid 0x20<link>\n",
         nullptr, nullptr},
        {"inet not first on the line", "x inet 10.0.0.7  netmask 255.0.0.0\n", nullptr, nullptr},
        {"other word than inet", "inetx 10.0.0.7  netmask 255.0.0.0\n", nullptr, nullptr},
        {"address with a prefix length", "inet 10.0.0.7/8  netmask 255.0.0.0\n", nullptr, nullptr},
        {"netmask glued to the address", "inet 10.0.0.7netmask 255.0.0.0\n", nullptr, nullptr},
        {"mask glued to more text", "inet 10.0.0.7  netmask 255.0.0.0x\n", nullptr, nullptr},
        {"other word than netmask", "inet 10.0.0.7  broadcast 10.255.255.255\n", nullptr, nullptr},
        {"old form wins on its line", "inet 1.1.1.1  netmask 2.2.2.2 addr:3.3.3.3 Mask:4.4.4.4",
         "3.3.3.3", "4.4.4.4"},
        {"first line in either form", "inet 1.1.1.1  netmask 2.2.2.2\naddr:3.3.3.3 Mask:4.4.4.4",
         "1.1.1.1", "2.2.2.2"},
        {"first line that has both",
         "addr:1.1.1.1\naddr:2.2.2.2 Mask:3.3.3.3\naddr:4.4.4.4 Mask:5.5.5.5", "2.2.2.2",
         "3.3.3.3"},
        {"last address and last mask of the line",
         "addr:1.1.1.1 addr:2.2.2.2 Mask:3.3.3.3 Mask:4.4.4.4 Mask:x", "2.2.2.2", "4.4.4.4"},
        {"address after the last mask does not count", "addr:1.1.1.1 Mask:3.3.3.3 addr:9.9.9.9",
         "1.1.1.1", "3.3.3.3"},
        {"digits run as far as they go", "addr:10.20.30.400.5 Mask:255.255.255.0123x",
         "10.20.30.400", "255.255.255.0123"},
        {"incomplete quad", "addr:10.20.30 Mask:255.255.255.0", nullptr, nullptr},
        {"empty", "", nullptr, nullptr},
    };
    // A null ip in a case means no address is expected, so the subnet is not checked.
    for (const auto& c : cases) {
        auto address = interfaceAddress(c.output);
        if (c.ip == nullptr) {
            EXPECT_FALSE(address) << c.what;
            continue;
        }
        ASSERT_TRUE(address) << c.what;
        EXPECT_EQ(address->ip, c.ip) << c.what;
        EXPECT_EQ(address->subnet, c.subnet) << c.what;
    }
}

// The first line holding a lowercase "ssid " gives the rest of that line. An empty rest gives an
// empty name rather than nullopt.
TEST(WifiInterface, AssociatedNetworkName) {
    EXPECT_EQ(associatedSsid("Interface wlan0\n\tifindex 3\n\tssid Grow Room 2\n\ttype managed\n"),
              "Grow Room 2");
    EXPECT_EQ(associatedSsid("\tssid \n\tssid later\n"), "");  // the first line that has one
    EXPECT_EQ(associatedSsid("Interface wlan0\n\ttype AP\n"), std::nullopt);
    EXPECT_EQ(associatedSsid("\tSSID x\n"), std::nullopt);  // case matters
}

// The readers written out by hand find on short lines exactly what the patterns find.
TEST(WifiOutput, AgreesWithThePatternsOnRandomLines) {
    // In ECMAScript regex, '.' matches neither newline nor carriage return, so each pattern
    // matches within a single line. The greedy leading ".*" picks the last key on that line.
    const std::regex name(".*SSID: (.*)");
    const std::regex signal(".*signal: (.*) dBm");
    const std::regex associated(".*ssid (.*)");
    // The second set builds address lines of both forms more often than the first would.
    const std::vector<std::vector<std::string>> pieceSets = {
        {"SSID: ", "signal: ", " dBm", "addr:", "Mask:", "ssid ", "1", "22", ".", "x", " ", "\n",
         "\r", "-4.5", "SSID:", "dBm"},
        {"inet", "inet ", "netmask", " netmask ", "  ", "\t", "1.2.3.4", "1", ".", "x", " ", "\n",
         "addr:", "Mask:", "inet6 "}};
    // A fixed seed makes every run test the same 10000 texts.
    std::mt19937 random(7);
    std::uniform_int_distribution<int> length(0, 24);

    // This collects group 1 of each match, which is one match per line that has the key, in text
    // order.
    auto allGroups = [](const std::string& text, const std::regex& pattern) {
        std::vector<std::string> found;
        for (std::sregex_iterator it(text.begin(), text.end(), pattern), end; it != end; ++it)
            found.push_back((*it)[1]);
        return found;
    };
    // Even rounds take the first set of pieces and odd rounds the second, so both sets are used
    // half the time.
    for (int round = 0; round < 10000; ++round) {
        const auto& pieces = pieceSets[round % 2];
        std::uniform_int_distribution<size_t> pick(0, pieces.size() - 1);
        std::string text;
        for (int i = length(random); i > 0; --i)
            text += pieces[pick(random)];
        SCOPED_TRACE(testing::PrintToString(text));

        EXPECT_EQ(scanNames(text), allGroups(text, name));
        EXPECT_EQ(scanSignals(text), allGroups(text, signal));
        auto found = interfaceAddress(text);
        auto expected = vt::test::addressByPatterns(text);
        // This is an ASSERT rather than an EXPECT, so the dereferences below only run when both
        // sides found an address.
        ASSERT_EQ(found.has_value(), expected.has_value());
        if (found) {
            EXPECT_EQ(found->ip, expected->ip);
            EXPECT_EQ(found->subnet, expected->subnet);
        }
        std::smatch match;
        auto ssid = associatedSsid(text);
        // regex_search returns the first matching line, which is the same line the reader is
        // expected to use.
        ASSERT_EQ(ssid.has_value(), std::regex_search(text, match, associated));
        if (ssid) {
            EXPECT_EQ(*ssid, match[1]);
        }
    }
}

}  // namespace
}  // namespace vt::wifi
