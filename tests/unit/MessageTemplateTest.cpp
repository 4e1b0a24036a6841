/*
 * Checks the Telegram message templates. formatFixed turns a reading into fixed-point text.
 * renderTemplateFile reads a template file, fills its placeholders with HTML-escaped values, and
 * throws std::runtime_error when the file is missing or cannot be parsed. The shipped templates
 * are loaded by the relative path res/templates, so these tests must run from a directory that
 * holds res.
 */
#include "telegram/MessageTemplate.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>
#include <string>

#include "support/Sandbox.h"

namespace vt {
namespace {

TEST(MessageTemplate, ReadingsAreFormattedAsPrintfFixedPoint) {
    struct Case {
        float value;
        int decimals;
        const char* text;
    };
    // Exact halves go to the even neighbour, as printf does: 0.5 gives "0" and 1.5 gives "2",
    // while 612.7 with no decimals rounds up to "613".
    const Case cases[] = {
        {21.456f, 2, "21.46"}, {55.0f, 2, "55.00"}, {612.7f, 0, "613"},
        {-3.004f, 2, "-3.00"}, {0.5f, 0, "0"},      {1.5f, 0, "2"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(formatFixed(c.value, c.decimals), c.text) << c.value;
}

TEST(MessageTemplate, ValuesAreEscapedForTelegramHtml) {
    test::Sandbox sandbox;
    // The template's own markup stays as written and only substituted values are escaped; a key
    // with no value, here missing, renders as nothing.
    sandbox.writeFile("/t.tpl", "<b>{{name}}</b>: {{text}}|{{missing}}|");
    const std::string rendered = renderTemplateFile(
        sandbox.path("/t.tpl"), {{"name", "Tom's <box>"}, {"text", "a & \"b\""}});
    // Telegram knows only &lt; &gt; &amp; &quot;: an apostrophe stays as it is.
    EXPECT_EQ(rendered, "<b>Tom's &lt;box&gt;</b>: a &amp; &quot;b&quot;||");
}

TEST(MessageTemplate, ShippedTemplatesRenderEveryKeyTheBotGives) {
    struct Case {
        const char* file;
        std::map<std::string, std::string> values;
    };
    const Case cases[] = {
        {"tghello", {{"name", "N1"}, {"description", "D1"}, {"ip", "10.1.2.3"}}},
        {"tgnetwork",
         {{"name", "N1"},
          {"description", "D1"},
          {"ip", "10.1.2.3"},
          {"subnet", "255.0.0.0"},
          {"ssid", "S1"}}},
        {"tgstatus",
         {{"name", "N1"},
          {"description", "D1"},
          {"temperature", "21.46"},
          {"humidity", "55.00"},
          {"co2", "613"}}},
        {"tgsub", {{"name", "N1"}}},
        {"tgunsub", {{"name", "N1"}}},
        {"tgmessage", {{"name", "N1"}, {"title", "T1"}, {"message", "M1"}}},
    };
    for (const Case& c : cases) {
        const std::string rendered =
            renderTemplateFile(std::string("res/templates/") + c.file + ".html.tpl", c.values);
        // Every value in a case is distinct, so finding it in the output shows that its own
        // placeholder was filled.
        for (const auto& [key, value] : c.values)
            EXPECT_NE(rendered.find(value), std::string::npos) << c.file << " lacks " << key;
    }
}

TEST(MessageTemplate, AMissingOrBrokenTemplateThrows) {
    test::Sandbox sandbox;
    // An opened section that is never closed is the parse error; none.tpl is never written, so it
    // is the missing file.
    sandbox.writeFile("/broken.tpl", "{{#open}} never closed");
    EXPECT_THROW(renderTemplateFile(sandbox.path("/none.tpl"), {}), std::runtime_error);
    EXPECT_THROW(renderTemplateFile(sandbox.path("/broken.tpl"), {}), std::runtime_error);
}

}  // namespace
}  // namespace vt
