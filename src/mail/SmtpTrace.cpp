/*
 * Filters libcurl's debug output for one SMTP transfer before it is written to standard error. The
 * callback hands each piece to filter, which splits it into lines and asks keepLine about each.
 * keepLine carries inAuthExchange across calls, so hiding begins at an outgoing AUTH line and
 * lasts until the first incoming reply that is not a 334 challenge.
 */
#include "mail/SmtpTrace.h"

#include <cctype>
#include <cstdio>
#include <utility>

namespace vt {
namespace {

// Case-insensitive and word-bounded: "auth plain" and "AUTH\r\n" match, "AUTHX" and "AUT" do not.
bool startsWithAuth(const std::string& line) {
    static const char keyword[] = "AUTH";
    for (size_t i = 0; i < 4; ++i) {
        if (i >= line.size() || std::toupper(static_cast<unsigned char>(line[i])) != keyword[i]) {
            return false;
        }
    }
    return line.size() == 4 || line[4] == ' ' || line[4] == '\r' || line[4] == '\n';
}

const char* prefixOf(curl_infotype type) {
    switch (type) {
        case CURLINFO_TEXT:
            return "* ";
        case CURLINFO_HEADER_IN:
            return "< ";
        case CURLINFO_HEADER_OUT:
            return "> ";
        default:
            return nullptr;
    }
}

}  // namespace

SmtpTrace::SmtpTrace(std::string password) : password(std::move(password)) {}

std::string SmtpTrace::filter(curl_infotype type, const char* data, size_t size) {
    const char* prefix = prefixOf(type);
    // Message bodies and TLS records are not part of libcurl's verbose output either.
    if (prefix == nullptr)
        return {};
    std::string shown;
    size_t start = 0;
    const std::string text(data, size);
    // Each line keeps its trailing LF; a last piece without one is still taken as a line.
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        end = end == std::string::npos ? text.size() : end + 1;
        const std::string line = text.substr(start, end - start);
        if (keepLine(type, line))
            shown += prefix + line;
        start = end;
    }
    return shown;
}

bool SmtpTrace::keepLine(curl_infotype type, const std::string& line) {
    // An empty password is skipped because an empty search would match every line.
    if (!password.empty() && line.find(password) != std::string::npos)
        return false;
    if (type == CURLINFO_HEADER_OUT) {
        // Everything the client sends from the AUTH command until the server's verdict is a
        // credential or a piece of one.
        if (startsWithAuth(line))
            inAuthExchange = true;
        return !inAuthExchange;
    }
    if (type == CURLINFO_HEADER_IN && inAuthExchange) {
        if (line.compare(0, 3, "334") == 0)
            return false;
        // The reply that ends the exchange, such as the success or failure code, is itself shown.
        inAuthExchange = false;
    }
    return true;
}

int SmtpTrace::callback(CURL*, curl_infotype type, char* data, size_t size, void* trace) {
    const std::string shown = static_cast<SmtpTrace*>(trace)->filter(type, data, size);
    if (!shown.empty())
        std::fwrite(shown.data(), 1, shown.size(), stderr);
    // libcurl expects 0 from a debug callback; the trace never stops the transfer.
    return 0;
}

}  // namespace vt
