#include "api/JsonAnswer.h"

#include "platform/PrintableText.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <stdexcept>
#include <string>

namespace vt {
namespace {

using nlohmann::json;

void dropSecrets(json& value) {
    if (value.is_object()) {
        value.erase("password");
        value.erase("token");
    }
    if (value.is_structured()) {
        for (auto& member : value)
            dropSecrets(member);
    }
}

// Throws BodyTooDeep when brackets outside strings nest deeper than MAX_BODY_DEPTH. One pass
// over the text, whatever it holds: the parser's own per-value callback costs time that grows
// with the square of a container's length. Syntax is left to the parser; a stray closing
// bracket only makes the count smaller.
void checkNesting(const std::string& text) {
    int depth = 0;
    bool inString = false;
    bool escaped = false;
    for (const char c : text) {
        if (inString) {
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                inString = false;
        } else if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            if (++depth > MAX_BODY_DEPTH)
                throw BodyTooDeep();
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
}

}  // namespace

std::string jsonText(const json& value, int indent) {
    return value.dump(indent, ' ', false, json::error_handler_t::replace);
}

void answerJson(httplib::Response& response, const json& value, int indent) {
    answerJsonText(response, jsonText(value, indent));
}

void answerJsonText(httplib::Response& response, std::string&& text) {
    response.set_content("", 0, JSON_CONTENT_TYPE);
    response.body = std::move(text);
}

void answerEmptyObject(httplib::Response& response) {
    response.set_content("{}", JSON_CONTENT_TYPE);
}

void answerError(httplib::Response& response, int status, const std::string& reason) {
    response.status = status;
    answerJson(response, {{"error", reason}});
}

BodyTooDeep::BodyTooDeep()
    : std::runtime_error("The request is nested deeper than " + std::to_string(MAX_BODY_DEPTH) +
                         " levels") {}

json parseBody(const httplib::Request& request) {
    checkNesting(request.body);
    return json::parse(request.body);
}

uint64_t decimalFromText(const std::string& text) {
    size_t first = 0;
    while (first < text.size() && std::isspace(static_cast<unsigned char>(text[first])))
        ++first;
    // strtoull would also take a sign and negate the value: a time or timestamp of "-1" is no
    // number of milliseconds, so only a digit may open the number.
    if (first == text.size() || !std::isdigit(static_cast<unsigned char>(text[first])))
        throw std::invalid_argument("stoull");
    errno = 0;
    const unsigned long long value = std::strtoull(text.c_str() + first, nullptr, 10);
    if (errno == ERANGE)
        throw std::out_of_range("stoull");
    return value;
}

std::string printableBody(const json& body, int indent) {
    json shown = body;
    dropSecrets(shown);
    // Indenting a long body would multiply it; a text cut anyway is shown compact.
    std::string text = jsonText(shown);
    if (text.size() <= MAX_PRINTED_BODY && indent >= 0)
        text = jsonText(shown, indent);
    return platform::cutText(text, MAX_PRINTED_BODY);
}

std::string printableRawBody(const std::string& body) {
    return platform::printableText(body, MAX_PRINTED_BODY);
}

}  // namespace vt
