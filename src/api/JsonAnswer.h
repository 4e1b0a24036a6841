#pragma once

// How every handler of the REST API reads its request and writes its answer, in one place.
//
// Answers: JSON as "text/json", compact unless indented on purpose, object keys in ascending
// byte order (the library's default object type), 32-bit floats widened (widenedFloat), NaN
// and infinity written as null. A handler with nothing else to say answers "{}"; one that
// answers an empty body sets nothing at all.

#include <httplib.h>

#include <cstdint>
#include <nlohmann/json.hpp>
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

// The request body parsed whole; a syntax error throws the JSON library's parse error.
nlohmann::json parseBody(const httplib::Request& request);

// The number of a decimal text as strtoull reads it in base 10: blanks skipped, digits up to the
// first other character. A text that does not begin with a digit after the blanks (a sign
// included) throws std::invalid_argument("stoull"); a value beyond 64 bits std::out_of_range.
uint64_t decimalFromText(const std::string& text);

// The text of a request body for the console: the values of "password" and "token" are left
// out at any depth (the keys are dropped), so no secret ever reaches a log.
std::string printableBody(const nlohmann::json& body, int indent = -1);

}  // namespace vt
