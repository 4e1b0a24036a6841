/*
 * Builds the HTML bodies of the test and status mails from fixed markup plus the board's readings.
 * head() opens the document and leaves the head element open, so each page adds its own closing
 * tag (and, for the status page, a style block first). The status table is assembled by tableRows
 * from small row helpers, asking the caller's OutputInUse for each output in a fixed order.
 */
#include "mail/MailPages.h"

#include <cmath>

#include "records/Datastorage.h"
#include "records/NumberFormat.h"

namespace vt {
namespace {

std::string head(const std::string& title) {
    return "<!DOCTYPE html PUBLIC \"-//W3C//DTD XHTML 1.0 Transitional//EN\" "
           "\"http://www.w3.org/TR/xhtml1/DTD/xhtml1-transitional.dtd\">\n"
           "<html xmlns=\"http://www.w3.org/1999/xhtml\">\n"
           "<head>\n"
           "<title>" +
           title +
           "</title>\n"
           "<meta http-equiv=\"Content-Type\" content=\"text/html; charset=UTF-8\" />\n"
           "<meta http-equiv=\"X-UA-Compatible\" content=\"IE=edge\" />\n"
           "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1.0 \" />\n";
}

// A reading to two decimals: rounded in single precision, scaled back in double precision.
std::string twoDecimals(float reading) {
    // Example: 23.456f times 100 is 2345.6f, rounded to 2346, divided by 100.0 gives 23.46.
    return formatNumber(static_cast<double>(std::round(reading * 100.0f)) / 100.0);
}

std::string whole(float reading) {
    return formatNumber(std::round(reading));
}

// Only exactly 1.0 reads as ON; any other value, such as 0.5 or 2, is OFF.
std::string onOff(float output) {
    return output == 1.0f ? "ON" : "OFF";
}

std::string headerRow(const std::string& title) {
    return "<tr><th colspan=\"2\">" + title + "</th></tr>\n";
}

std::string dataRow(const std::string& label, const std::string& value) {
    return "<tr><td>" + label + "</td><td>" + value + "</td></tr>\n";
}

// Sensor rows come first, then output rows; both sections always have their header row even when
// no output row follows.
std::string tableRows(const ControlStatus& status, uint32_t hydrosensor,
                      const OutputInUse& outputInUse) {
    std::string rows = headerRow("Sensors");
    rows += dataRow("Temperature", twoDecimals(status.temperature));
    rows += dataRow("Humidity", twoDecimals(status.humidity));
    rows += dataRow("VPD",
                    whole(Datastorage::vaporPressureDeficit(status.temperature, status.humidity)));
    rows += dataRow("CO2", whole(status.co2));
    // Without a paired hydro sensor its three readings are left out entirely rather than shown as
    // zero.
    if (hydrosensor != 0) {
        rows += dataRow("PH", twoDecimals(status.ph));
        rows += dataRow("EC", twoDecimals(status.ec));
        rows += dataRow("Nutrient Temperature", twoDecimals(status.nl_temp));
    }
    rows += headerRow("Outputs");
    struct Output {
        const char* key;
        const char* label;
        std::string value;
    };
    // The array order is the row order and the order in which outputInUse is called; fan and
    // chiller show their numeric level instead of ON/OFF.
    const Output outputs[] = {
        {"heater", "Heater", onOff(status.heating)},
        {"dehumidifier", "Dehumidifier", onOff(status.dehumidify)},
        {"humidifier", "Humidifier", onOff(status.humidify)},
        {"co2", "CO2", onOff(status.co2_vent)},
        {"lights", "Lights", onOff(status.light)},
        {"fan", "Fan", formatNumber(status.fan_out)},
        {"chiller", "Chiller", formatNumber(status.chiller)},
    };
    for (const Output& output : outputs) {
        // A throwing outputInUse propagates out of statusMailPage with nothing returned.
        if (outputInUse(output.key))
            rows += dataRow(output.label, output.value);
    }
    return rows;
}

}  // namespace

std::string testMailPage() {
    return head("Veltrano Controller Testmail") +
           "</head>\n"
           "<body>\n"
           "<h3>Testmail</h3>\n"
           "</body>\n"
           "</html>\n";
}

std::string statusMailPage(const ControlStatus& status, uint32_t hydrosensor,
                           const OutputInUse& outputInUse) {
    return head("Current status of your Veltrano Controller") +
           "<style>\n"
           "th {\n"
           " text-align:left\n"
           "}\n"
           "td, th {\n"
           " padding: 10px;\n"
           "}\n"
           "</style>\n"
           "</head>\n"
           "<body>\n"
           "<h3>Current status of your Veltrano Controller</h3>\n"
           "<table>\n" +
           tableRows(status, hydrosensor, outputInUse) +
           "</table>\n"
           "</body>\n"
           "</html>\n";
}

}  // namespace vt
