/*
 * Renders bot replies from template files and escapes text for Telegram's HTML parse mode.
 * renderTemplateFile reads the whole file, rejects a template that does not parse, makes
 * escapeTelegramHtml the escape for every {{key}} and fills in the string values; formatFixed
 * prepares readings as such values.
 */
#include "telegram/MessageTemplate.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <kainjow/mustache.hpp>
#include <stdexcept>

namespace vt {

std::string escapeTelegramHtml(const std::string& text) {
    std::string escaped;
    // Only a lower bound: an escaped character grows up to six bytes, as '"' becomes "&quot;".
    escaped.reserve(text.size());
    for (char c : text) {
        switch (c) {
            case '&':
                escaped += "&amp;";
                break;
            case '<':
                escaped += "&lt;";
                break;
            case '>':
                escaped += "&gt;";
                break;
            case '"':
                escaped += "&quot;";
                break;
            default:
                escaped += c;
        }
    }
    return escaped;
}

std::string renderTemplateFile(const std::string& path,
                               const std::map<std::string, std::string>& values) {
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        throw std::runtime_error("cannot read the template " + path + ": " + std::strerror(errno));
    }
    // Binary mode keeps the bytes as they are, line endings included.
    const std::string text{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    kainjow::mustache::mustache view(text);
    if (!view.is_valid())
        throw std::runtime_error("the template " + path + " is invalid: " + view.error_message());
    // Set before render, so values get these four entities instead of the library's own HTML
    // escaping.
    view.set_custom_escape(escapeTelegramHtml);
    kainjow::mustache::data data;
    for (const auto& [key, value] : values)
        data.set(key, value);
    return view.render(data);
}

std::string formatFixed(double value, int decimals) {
    char text[64];
    // snprintf follows the process locale; the service never changes it from "C".
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    return text;
}

}  // namespace vt
