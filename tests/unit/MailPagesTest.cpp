/*
 * Checks the HTML pages built for mail. The test page is fixed text. The status page holds a table
 * of sensor readings, then one row for each output that the caller's OutputInUse predicate reports
 * in use. Expected pages are assembled from the shared head and meta lines, and rowsOf cuts out
 * the table rows, so each test checks either the frame or the rows.
 */
#include "mail/MailPages.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace vt {
namespace {

const char* const HEAD_LINES =
    "<!DOCTYPE html PUBLIC \"-//W3C//DTD XHTML 1.0 Transitional//EN\" "
    "\"http://www.w3.org/TR/xhtml1/DTD/xhtml1-transitional.dtd\">\n"
    "<html xmlns=\"http://www.w3.org/1999/xhtml\">\n"
    "<head>\n";
const char* const META_LINES =
    "<meta http-equiv=\"Content-Type\" content=\"text/html; charset=UTF-8\" />\n"
    "<meta http-equiv=\"X-UA-Compatible\" content=\"IE=edge\" />\n"
    "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1.0 \" />\n";

// Turns a set of output names into the predicate statusMailPage takes. The set is captured by
// value, so a temporary argument may go.
OutputInUse inUse(std::set<std::string> outputs) {
    return [outputs](const std::string& output) { return outputs.count(output) > 0; };
}

const std::set<std::string> ALL_OUTPUTS = {"heater", "dehumidifier", "humidifier", "co2",
                                           "lights", "fan",          "chiller"};

// The rows between "<table>" and "</table>".
std::string rowsOf(const std::string& page) {
    // begin + 8 skips the eight characters of "<table>\n", and the length end - begin - 8 stops
    // right before "</table>\n". Returning "(no table)" makes a missing table fail the comparison
    // with readable text.
    const size_t begin = page.find("<table>\n");
    const size_t end = page.find("</table>\n");
    if (begin == std::string::npos || end == std::string::npos)
        return "(no table)";
    return page.substr(begin + 8, end - begin - 8);
}

TEST(MailPages, TestPageIsTheFixedDocument) {
    EXPECT_EQ(testMailPage(), std::string(HEAD_LINES) +
                                  "<title>Veltrano Controller Testmail</title>\n" + META_LINES +
                                  "</head>\n<body>\n<h3>Testmail</h3>\n</body>\n</html>\n");
}

TEST(MailPages, StatusPageFrameAroundTheTable) {
    // rowsOf(page) is spliced into the expected text, so this test checks only the frame around
    // the table.
    const std::string page = statusMailPage(ControlStatus{}, 0, inUse({}));
    EXPECT_EQ(page, std::string(HEAD_LINES) +
                        "<title>Current status of your Veltrano Controller</title>\n" + META_LINES +
                        "<style>\nth {\n text-align:left\n}\ntd, th {\n padding: 10px;\n}\n"
                        "</style>\n</head>\n<body>\n"
                        "<h3>Current status of your Veltrano Controller</h3>\n<table>\n" +
                        rowsOf(page) + "</table>\n</body>\n</html>\n");
    // Lines end in bare LF; MailClient::buildPayload is what turns them into CRLF.
    EXPECT_EQ(page.find('\r'), std::string::npos);
}

TEST(MailPages, StatusRowsWithHydroSensorAndEveryOutput) {
    // With every field set, the hydro rows appear that the all-zero case further down leaves out.
    // CO2 850.5 rounds to 851. Heater and lights at 1 read ON, but dehumidifier at 0.5 and
    // humidifier at 2 read OFF. Fan and chiller show their number.
    ControlStatus status{};
    status.temperature = 25.0f;
    status.humidity = 50.0f;
    status.co2 = 850.5f;
    status.ph = 6.0f;
    status.ec = 1.456f;
    status.nl_temp = 0.125f;  // exactly 12.5 hundredths: a half, rounded away from zero
    status.heating = 1.0f;
    status.dehumidify = 0.5f;
    status.humidify = 2.0f;
    status.co2_vent = 0.0f;
    status.light = 1.0f;
    status.fan_out = 55.5f;
    status.chiller = 1.0f;
    EXPECT_EQ(rowsOf(statusMailPage(status, 0x1234, inUse(ALL_OUTPUTS))),
              "<tr><th colspan=\"2\">Sensors</th></tr>\n"
              "<tr><td>Temperature</td><td>25</td></tr>\n"
              "<tr><td>Humidity</td><td>50</td></tr>\n"
              "<tr><td>VPD</td><td>1584</td></tr>\n"
              "<tr><td>CO2</td><td>851</td></tr>\n"
              "<tr><td>PH</td><td>6</td></tr>\n"
              "<tr><td>EC</td><td>1.46</td></tr>\n"
              "<tr><td>Nutrient Temperature</td><td>0.13</td></tr>\n"
              "<tr><th colspan=\"2\">Outputs</th></tr>\n"
              "<tr><td>Heater</td><td>ON</td></tr>\n"
              "<tr><td>Dehumidifier</td><td>OFF</td></tr>\n"
              "<tr><td>Humidifier</td><td>OFF</td></tr>\n"
              "<tr><td>CO2</td><td>OFF</td></tr>\n"
              "<tr><td>Lights</td><td>ON</td></tr>\n"
              "<tr><td>Fan</td><td>55.5</td></tr>\n"
              "<tr><td>Chiller</td><td>1</td></tr>\n");
}

TEST(MailPages, ReadingsToTwoDecimalsWithoutTrailingZeros) {
    struct Case {
        float temperature;
        const char* shown;
    };
    // -0.125 rounds away from zero to -0.13. 0.004 rounds to 0.00 and shows as "0" once the
    // trailing zeros go. 123456.78 shows with no decimals at all.
    const Case cases[] = {
        {23.50f, "23.5"},   {20.00f, "20"},         {23.456f, "23.46"},
        {-0.125f, "-0.13"}, {123456.78f, "123457"}, {0.004f, "0"},
    };
    for (const Case& c : cases) {
        ControlStatus status{};
        status.temperature = c.temperature;
        const std::string rows = rowsOf(statusMailPage(status, 0, inUse({})));
        EXPECT_NE(rows.find(std::string("<tr><td>Temperature</td><td>") + c.shown + "</td></tr>"),
                  std::string::npos)
            << c.temperature << "\n"
            << rows;
    }
}

TEST(MailPages, NoHydroSensorAndNoOutputsLeaveTheirRowsOut) {
    const std::string rows = rowsOf(statusMailPage(ControlStatus{}, 0, inUse({})));
    EXPECT_EQ(rows,
              "<tr><th colspan=\"2\">Sensors</th></tr>\n"
              "<tr><td>Temperature</td><td>0</td></tr>\n"
              "<tr><td>Humidity</td><td>0</td></tr>\n"
              "<tr><td>VPD</td><td>611</td></tr>\n"
              "<tr><td>CO2</td><td>0</td></tr>\n"
              "<tr><th colspan=\"2\">Outputs</th></tr>\n");
}

TEST(MailPages, EachOutputIsAskedRightBeforeItsRowAndTheCoolerNever) {
    std::vector<std::string> asked;
    // The predicate records every name asked and reports only fan in use.
    statusMailPage(ControlStatus{}, 0, [&](const std::string& output) {
        asked.push_back(output);
        return output == "fan";
    });
    // All seven outputs are asked in this fixed order whether in use or not, and no cooler is ever
    // asked.
    EXPECT_EQ(asked, (std::vector<std::string>{"heater", "dehumidifier", "humidifier", "co2",
                                               "lights", "fan", "chiller"}));
    // With only fan in use, its row follows the Outputs heading directly, and at zero it shows 0.
    const std::string rows = rowsOf(statusMailPage(ControlStatus{}, 0, inUse({"fan"})));
    EXPECT_NE(rows.find("Outputs</th></tr>\n<tr><td>Fan</td><td>0</td></tr>\n"), std::string::npos)
        << rows;
}

}  // namespace
}  // namespace vt
