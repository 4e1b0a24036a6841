// The defaults file is the contract every component relies on at start: each component reads its
// keys with typed access (a missing key becomes null and the read throws), and the merge keeps a
// saved value only when its JSON kind equals the default's. So every key must be present, and with
// exactly the kind that its owner writes back: 20 and 20.0 are different kinds.
//
// The tables below are written from what each component reads and writes, not from the file.

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace vt {
namespace {

using nlohmann::json;
using Kind = json::value_t;

constexpr Kind kObject = Kind::object;
constexpr Kind kArray = Kind::array;
constexpr Kind kText = Kind::string;
constexpr Kind kBool = Kind::boolean;
constexpr Kind kUnsigned = Kind::number_unsigned;
constexpr Kind kFloat = Kind::number_float;

// Leaf path (slash separated, below the section) -> the kind the owner writes back.
using KindTable = std::vector<std::pair<std::string, Kind>>;

const json& defaults() {
    static const json document = [] {
        std::ifstream in(std::string(VT_SOURCE_DIR) + "/res/settings.default.json");
        if (!in) {
            throw std::runtime_error("res/settings.default.json cannot be opened");
        }
        return json::parse(in);
    }();
    return document;
}

const std::map<std::string, KindTable>& contract() {
    static const std::map<std::string, KindTable> tables = {
        // Identity and web-interface switches; hwid is derived from the MAC address at start.
        // webcamrotation is stored as sent by the web interface, which sends a whole number.
        {"system",
         {{"hwid", kText},
          {"name", kText},
          {"description", kText},
          {"advanced_mode", kBool},
          {"configured", kBool},
          {"webcamrotation", kUnsigned}}},
        // The own access point; both are derived (or provisioned) at start.
        {"default_ap", {{"ssid", kText}, {"password", kText}}},
        // The stored Wi-Fi configuration, written back as texts on commit.
        {"network", {{"mode", kText}, {"ssid", kText}, {"password", kText}}},
        {"tor", {{"enabled", kBool}}},
        // The password is a text: plain in the defaults, a salted hash once it has been set.
        {"security", {{"enabled", kBool}, {"user", kText}, {"password", kText}}},
        // The mail record's eleven fields: u64/u32 numbers (encryption is the u32 code of the
        // transport) as unsigned integers, flags as booleans, the rest as texts.
        {"email",
         {{"enabled", kBool},
          {"notifications", kBool},
          {"statusinterval", kUnsigned},
          {"sender_name", kText},
          {"sender_mail", kText},
          {"receiver_mail", kText},
          {"host", kText},
          {"port", kUnsigned},
          {"encryption", kUnsigned},
          {"user", kText},
          {"password", kText}}},
        {"telegram",
         {{"enabled", kBool}, {"token", kText}, {"listeners", kArray}, {"confirmed", kArray}}},
        // The simple-mode values as the climate POST converts and stores them.
        {"climate",
         {{"is_tent", kBool},
          {"has_lights", kBool},
          {"has_co2", kBool},
          {"enable_lights", kBool},
          {"enable_co2", kBool},
          {"daynight/day", kUnsigned},
          {"daynight/night", kUnsigned},
          {"day/temperature", kFloat},
          {"day/humidity", kFloat},
          {"night/temperature", kFloat},
          {"night/humidity", kFloat},
          {"lights/sunrise", kFloat},
          {"lights/sunset", kFloat},
          {"lights/maxtemp", kFloat},
          {"fan/min_speed", kFloat},
          {"fan/max_speed_day", kFloat},
          {"fan/max_speed_night", kFloat},
          {"co2", kUnsigned},
          {"co2fan", kUnsigned}}},
        // The climate-control record, field by field: u32 -> unsigned integer, f32 -> floating
        // point, flag bit -> boolean, the radio code unsigned, the timestamp a decimal text.
        {"controller",
         {{"daynight/day", kUnsigned},
          {"daynight/night", kUnsigned},
          {"heater/day/on", kFloat},
          {"heater/day/off", kFloat},
          {"heater/day/powerlevel", kUnsigned},
          {"heater/night/on", kFloat},
          {"heater/night/off", kFloat},
          {"heater/night/powerlevel", kUnsigned},
          {"dehumidifier/day/on", kFloat},
          {"dehumidifier/day/off", kFloat},
          {"dehumidifier/day/limit", kFloat},
          {"dehumidifier/night/on", kFloat},
          {"dehumidifier/night/off", kFloat},
          {"dehumidifier/night/limit", kFloat},
          {"humidifier/day/on", kFloat},
          {"humidifier/day/off", kFloat},
          {"humidifier/night/on", kFloat},
          {"humidifier/night/off", kFloat},
          {"cooler/day/on", kFloat},
          {"cooler/day/off", kFloat},
          {"cooler/night/on", kFloat},
          {"cooler/night/off", kFloat},
          {"co2/on", kFloat},
          {"co2/off", kFloat},
          {"co2/interval", kUnsigned},
          {"co2/duration", kUnsigned},
          {"co2/fanspeed", kFloat},
          {"lights/sunrise", kFloat},
          {"lights/sunset", kFloat},
          {"lights/softlimit", kFloat},
          {"lights/hardlimit", kFloat},
          {"lights/controlspeed", kFloat},
          {"lights/max", kFloat},
          {"fan/mode", kUnsigned},
          {"fan/dayspeed", kFloat},
          {"fan/nightspeed", kFloat},
          {"fan/min_speed", kFloat},
          {"fan/day/temperature/min", kFloat},
          {"fan/day/temperature/max", kFloat},
          {"fan/day/humidity/min", kFloat},
          {"fan/day/humidity/max", kFloat},
          {"fan/day/max_speed", kFloat},
          {"fan/night/temperature/min", kFloat},
          {"fan/night/temperature/max", kFloat},
          {"fan/night/humidity/min", kFloat},
          {"fan/night/humidity/max", kFloat},
          {"fan/night/max_speed", kFloat},
          {"fan/controlspeed", kFloat},
          {"chiller/on", kFloat},
          {"chiller/off", kFloat},
          {"heater/enabled", kBool},
          {"dehumidifier/enabled", kBool},
          {"humidifier/enabled", kBool},
          {"co2/enabled", kBool},
          {"lights/enabled", kBool},
          {"fan/enabled", kBool},
          {"cooler/enabled", kBool},
          {"chiller/enabled", kBool},
          {"co2/ventilated", kBool},
          {"co2/dayonly", kBool},
          {"disable_leds", kBool},
          {"zkt_ook", kBool},
          {"ook_code", kUnsigned},
          {"timestamp", kText}}},
        // The six radio addresses, written back as unsigned numbers.
        {"pairing",
         {{"fan", kUnsigned},
          {"light", kUnsigned},
          {"hydrosensor", kUnsigned},
          {"pump1", kUnsigned},
          {"pump2", kUnsigned},
          {"pump3", kUnsigned}}},
        // The doser record as its writer emits it: f32 fields as floating point.
        {"doser",
         {{"ecup/enabled", kBool},
          {"ecup/target", kFloat},
          {"ecup/dose", kArray},
          {"phup/enabled", kBool},
          {"phup/target", kFloat},
          {"phup/dose", kArray},
          {"phdown/enabled", kBool},
          {"phdown/target", kFloat},
          {"phdown/dose", kArray},
          {"mix", kBool},
          {"premix", kFloat},
          {"postmix", kFloat},
          {"interval", kFloat}}},
        {"doser_calibration",
         {{"module1/pump1", kFloat},
          {"module1/pump2", kFloat},
          {"module1/pump3", kFloat},
          {"module1/pump4", kFloat},
          {"module2/pump1", kFloat},
          {"module2/pump2", kFloat},
          {"module2/pump3", kFloat},
          {"module2/pump4", kFloat},
          {"module3/pump1", kFloat},
          {"module3/pump2", kFloat},
          {"module3/pump3", kFloat},
          {"module3/pump4", kFloat}}},
    };
    return tables;
}

std::string kindName(Kind kind) {
    switch (kind) {
        case Kind::null:
            return "null";
        case Kind::object:
            return "object";
        case Kind::array:
            return "array";
        case Kind::string:
            return "string";
        case Kind::boolean:
            return "boolean";
        case Kind::number_integer:
            return "signed integer";
        case Kind::number_unsigned:
            return "unsigned integer";
        case Kind::number_float:
            return "floating-point number";
        default:
            return "other";
    }
}

// Every leaf (non-object value; arrays count as leaves, the merge takes them whole) below `node`.
void collectLeaves(const json& node, const std::string& prefix,
                   std::vector<std::pair<std::string, const json*>>& out) {
    for (const auto& [key, value] : node.items()) {
        const std::string path = prefix.empty() ? key : prefix + "/" + key;
        if (value.is_object()) {
            collectLeaves(value, path, out);
        } else {
            out.emplace_back(path, &value);
        }
    }
}

std::vector<std::pair<std::string, const json*>> leavesOf(const json& section) {
    std::vector<std::pair<std::string, const json*>> leaves;
    collectLeaves(section, "", leaves);
    return leaves;
}

const json& at(const std::string& section, const std::string& path) {
    return defaults().at(section).at(json::json_pointer("/" + path));
}

TEST(DefaultSettings, HoldsExactlyTheKnownSections) {
    ASSERT_TRUE(defaults().is_object());
    std::set<std::string> expected;
    for (const auto& entry : contract()) {
        expected.insert(entry.first);
    }
    expected.insert("timers");
    std::set<std::string> actual;
    for (const auto& item : defaults().items()) {
        actual.insert(item.key());
    }
    EXPECT_EQ(actual, expected);
    // The earlier layout's section must never be a default: its absence is what lets the
    // legacy conversion run only once.
    EXPECT_FALSE(defaults().contains("control"));
    EXPECT_EQ(defaults().at("timers").type(), kArray);
}

class DefaultSection : public ::testing::TestWithParam<std::string> {};

TEST_P(DefaultSection, EveryKeyHasTheKindItsOwnerWritesBack) {
    const std::string& name = GetParam();
    ASSERT_TRUE(defaults().contains(name)) << name;
    const json& section = defaults().at(name);
    ASSERT_EQ(section.type(), kObject) << name;
    for (const auto& [path, kind] : contract().at(name)) {
        const json::json_pointer pointer("/" + path);
        ASSERT_TRUE(section.contains(pointer)) << name << "/" << path << " is missing";
        const Kind actual = section.at(pointer).type();
        EXPECT_EQ(actual, kind) << name << "/" << path << " is of kind " << kindName(actual)
                                << ", its owner writes kind " << kindName(kind);
    }
}

TEST_P(DefaultSection, HoldsNoKeyOutsideTheContract) {
    const std::string& name = GetParam();
    std::set<std::string> known;
    for (const auto& entry : contract().at(name)) {
        known.insert(entry.first);
    }
    for (const auto& [path, value] : leavesOf(defaults().at(name))) {
        EXPECT_TRUE(known.count(path)) << name << "/" << path << " is read by nobody";
    }
}

INSTANTIATE_TEST_SUITE_P(Sections, DefaultSection,
                         ::testing::Values("system", "default_ap", "network", "tor", "security",
                                           "email", "telegram", "climate", "controller", "pairing",
                                           "doser", "doser_calibration"),
                         [](const auto& info) { return info.param; });

TEST(DefaultSettings, TimestampIsADecimalText) {
    const std::string timestamp = at("controller", "timestamp").get<std::string>();
    ASSERT_FALSE(timestamp.empty());
    EXPECT_EQ(timestamp.find_first_not_of("0123456789"), std::string::npos) << timestamp;
}

TEST(DefaultSettings, DayWindowLiesWithinOneDayAndBothSectionsAgree) {
    const std::uint64_t day = at("controller", "daynight/day").get<std::uint64_t>();
    const std::uint64_t night = at("controller", "daynight/night").get<std::uint64_t>();
    // A window whose start is not below its end would put the box in the night phase all day.
    EXPECT_LT(day, night);
    EXPECT_LT(night, 86400u);
    EXPECT_EQ(at("climate", "daynight/day"), at("controller", "daynight/day"));
    EXPECT_EQ(at("climate", "daynight/night"), at("controller", "daynight/night"));
}

TEST(DefaultSettings, EveryUnsignedValueFitsItsField) {
    for (const auto& [section, table] : contract()) {
        for (const auto& [path, kind] : table) {
            const json::json_pointer pointer("/" + path);
            const json& node = defaults().at(section);
            if (kind != kUnsigned || !node.contains(pointer) || !node.at(pointer).is_number()) {
                continue;  // a missing key or a wrong kind is reported by the kind tables
            }
            const std::uint64_t limit = section == "email" && path == "statusinterval"
                                            ? std::numeric_limits<std::uint64_t>::max()
                                            : std::numeric_limits<std::uint32_t>::max();
            EXPECT_LE(at(section, path).get<std::uint64_t>(), limit) << section << "/" << path;
        }
    }
}

// f32 fields are written back widened from the 32-bit value. A default that is not exactly a
// 32-bit float (0.1, say) would be rewritten on the first save and show up as a change in the
// diary although nobody changed it.
TEST(DefaultSettings, FloatingPointValuesAreExactSinglePrecisionValues) {
    std::vector<std::pair<std::string, double>> floats;
    std::function<void(const json&, const std::string&)> visit = [&](const json& node,
                                                                     const std::string& path) {
        if (node.is_structured()) {
            for (const auto& item : node.items()) {
                visit(item.value(), path + "/" + item.key());
            }
        } else if (node.is_number_float()) {
            floats.emplace_back(path, node.get<double>());
        }
    };
    visit(defaults(), "");
    EXPECT_GT(floats.size(), 60u);
    for (const auto& [path, value] : floats) {
        EXPECT_EQ(static_cast<double>(static_cast<float>(value)), value) << path;
    }
}

TEST(DefaultSettings, DoseEntriesNameRealPumpsWithTheWrittenKinds) {
    for (const char* rule : {"ecup", "phup", "phdown"}) {
        const json& dose = at("doser", std::string(rule) + "/dose");
        ASSERT_TRUE(dose.is_array()) << rule;
        EXPECT_FALSE(dose.empty()) << rule << " would dose nothing when enabled";
        for (const json& entry : dose) {
            ASSERT_TRUE(entry.is_object()) << rule;
            EXPECT_EQ(entry.size(), 3u) << rule;
            ASSERT_EQ(entry.at("module_num").type(), kUnsigned) << rule;
            ASSERT_EQ(entry.at("pump_num").type(), kUnsigned) << rule;
            EXPECT_EQ(entry.at("dosage").type(), kFloat) << rule;
            const auto module = entry.at("module_num").get<std::uint32_t>();
            const auto pump = entry.at("pump_num").get<std::uint32_t>();
            EXPECT_TRUE(module >= 1 && module <= 3) << rule << " module " << module;
            EXPECT_TRUE(pump >= 1 && pump <= 4) << rule << " pump " << pump;
        }
    }
}

TEST(DefaultSettings, ArrayElementsHaveTheShapesTheirReadersNeed) {
    // Arrays are taken whole by the merge, so their elements are checked here one by one.
    for (const char* chats : {"listeners", "confirmed"}) {
        for (const json& chat : defaults().at("telegram").at(chats)) {
            EXPECT_TRUE(chat.is_number_integer()) << chat.dump();
        }
    }
    const std::vector<std::pair<std::string, Kind>> timerKeys = {
        {"periodic", kBool},   {"enabled", kBool},      {"day", kBool},         {"night", kBool},
        {"period", kUnsigned}, {"duration", kUnsigned}, {"timepoints", kArray}, {"name", kText}};
    const json& timers = defaults().at("timers");
    // The controller keeps no more than seven timers at start.
    EXPECT_LE(timers.size(), 7u);
    for (const json& timer : timers) {
        ASSERT_TRUE(timer.is_object());
        EXPECT_EQ(timer.size(), timerKeys.size());
        for (const auto& [key, kind] : timerKeys) {
            ASSERT_TRUE(timer.contains(key)) << key;
            EXPECT_EQ(timer.at(key).type(), kind) << key;
        }
        for (const json& window : timer.at("timepoints")) {
            EXPECT_EQ(window.at("on").type(), kUnsigned);
            EXPECT_EQ(window.at("off").type(), kUnsigned);
        }
    }
}

TEST(DefaultSettings, ShipsWithEveryOutsideAccessSwitchedOff) {
    // Nothing that logs in, sends or opens the box to the outside is on before the owner set it up.
    EXPECT_FALSE(at("security", "enabled").get<bool>());
    EXPECT_FALSE(at("telegram", "enabled").get<bool>());
    EXPECT_TRUE(at("telegram", "token").get<std::string>().empty());
    EXPECT_FALSE(at("email", "enabled").get<bool>());
    EXPECT_FALSE(at("tor", "enabled").get<bool>());
    EXPECT_EQ(at("network", "mode").get<std::string>(), "default");
}

}  // namespace
}  // namespace vt
