#pragma once

#include <curl/curl.h>

#include <string>

namespace vt {

// libcurl's protocol trace of one mail transfer, printed on standard error as libcurl's own
// verbose output would be ("* " notes, "> " commands, "< " replies), but without the
// authentication exchange: the AUTH command with its arguments, the server's 334 challenges
// and the client's answers to them never reach the console. A line that holds the password
// anywhere else is left out as well.
class SmtpTrace {
public:
    explicit SmtpTrace(std::string password);

    // The text to print for one piece of the trace; empty when nothing is to be printed.
    std::string filter(curl_infotype type, const char* data, size_t size);

    // libcurl's debug callback; `trace` is the SmtpTrace of the transfer.
    static int callback(CURL* handle, curl_infotype type, char* data, size_t size, void* trace);

private:
    bool keepLine(curl_infotype type, const std::string& line);

    const std::string password;
    bool inAuthExchange = false;
};

}  // namespace vt
