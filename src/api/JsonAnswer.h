#pragma once

// How every handler of the REST API reads its request and writes its answer, in one place.
//
// Answers: JSON as "text/json", compact unless indented on purpose, object keys in ascending
// byte order (the library's default object type), 32-bit floats widened (widenedFloat), NaN
// and infinity written as null. A handler with nothing else to say answers "{}"; one that
// answers an empty body sets nothing at all.

#include <httplib.h>

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>

namespace vt {

constexpr const char* JSON_CONTENT_TYPE = "text/json";

// The JSON text of an answer or a console line: compact when `indent` is negative. A text that
// is not valid UTF-8 is written with replacement characters instead of failing the answer.
std::string jsonText(const nlohmann::json& value, int indent = -1);

// Sets `value` as the answer's content, "text/json".
void answerJson(httplib::Response& response, const nlohmann::json& value, int indent = -1);
// Sets `text`, JSON written already, as the answer's content, "text/json", without copying it.
void answerJsonText(httplib::Response& response, std::string&& text);
// Sets "{}" as "text/json".
void answerEmptyObject(httplib::Response& response);
// A refusal or failure: `status` with {"error": reason} as "text/json"; the web interface shows
// the reason beside the form.
void answerError(httplib::Response& response, int status, const std::string& reason);

// The deepest nesting of arrays and objects a request body may have. Deeper bodies are refused
// before they are parsed: the handlers and the console printing walk a body recursively.
constexpr int MAX_BODY_DEPTH = 64;
// The most of a body's text a console line shows.
constexpr std::size_t MAX_PRINTED_BODY = 4096;

// A request body nested deeper than MAX_BODY_DEPTH.
class BodyTooDeep : public std::runtime_error {
public:
    BodyTooDeep();
};

// The request body parsed whole, in time that grows with its length alone; a body nested
// deeper than MAX_BODY_DEPTH throws BodyTooDeep (found in one pass before parsing), a syntax
// error the JSON library's parse error.
nlohmann::json parseBody(const httplib::Request& request);

// The number of a decimal text as strtoull reads it in base 10: blanks skipped, digits up to the
// first other character. A text that does not begin with a digit after the blanks (a sign
// included) throws std::invalid_argument("stoull"); a value beyond 64 bits std::out_of_range.
uint64_t decimalFromText(const std::string& text);

// The text of a request body for the console: the values of "password" and "token" are left
// out at any depth (the keys are dropped), so no secret ever reaches a log. A text longer than
// MAX_PRINTED_BODY is cut there, and its whole length named.
std::string printableBody(const nlohmann::json& body, int indent = -1);
// A body's text as it came, for the console: control characters escaped, cut after its first
// MAX_PRINTED_BODY bytes with its whole length named.
std::string printableRawBody(const std::string& body);

}  // namespace vt
