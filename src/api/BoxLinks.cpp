/*
 * Builds what a browser sees when its Host is refused while login is off. boxLinks gathers up to
 * two links, the address the request reached and the short host name with ".local", both formatted
 * by linkTo with the request's own port. hostRefusalPage puts the Host value and each link through
 * htmlEscaped before placing them in a fixed page, and acceptsHtml tells whether a request wants
 * that page at all.
 */
#include "api/BoxLinks.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <climits>

#include "platform/PrintableText.h"

namespace vt {
namespace {

constexpr int DEFAULT_HTTP_PORT = 80;

// The box's host name up to its first dot, or empty when it has none or holds anything but
// letters, digits and hyphens (a .local name is made of such a label).
std::string shortHostName() {
    // The buffer starts zeroed and gethostname gets one byte less than its size, so the last byte
    // stays zero even when a long name is cut without a terminator.
    char name[HOST_NAME_MAX + 1] = {};
    if (gethostname(name, sizeof name - 1) != 0)
        return "";
    std::string label(name);
    // With no dot, find gives npos and substr keeps the whole name; "growbox.lan" becomes
    // "growbox".
    label = label.substr(0, label.find('.'));
    const bool plain = std::all_of(label.begin(), label.end(), [](unsigned char c) {
        return std::isalnum(c) != 0 || c == '-';
    });
    // An empty label passes all_of but is returned empty anyway, so callers need only test for
    // empty.
    return plain ? label : "";
}

std::string linkTo(const std::string& host, int port) {
    const std::string shown = host.find(':') == std::string::npos ? host : "[" + host + "]";
    // A port of zero or below is left out just like 80, so an unknown port never shows as ":0".
    if (port == DEFAULT_HTTP_PORT || port <= 0)
        return "http://" + shown + "/";
    return "http://" + shown + ":" + std::to_string(port) + "/";
}

std::string htmlEscaped(const std::string& text) {
    std::string escaped;
    escaped.reserve(text.size());
    for (char c : text) {
        // Each character is replaced at most once, so an "&" produced by an earlier replacement is
        // never escaped again; quotes are escaped because the links go into a double-quoted href.
        if (c == '&')
            escaped += "&amp;";
        else if (c == '<')
            escaped += "&lt;";
        else if (c == '>')
            escaped += "&gt;";
        else if (c == '"')
            escaped += "&quot;";
        else if (c == '\'')
            escaped += "&#39;";
        else
            escaped += c;
    }
    return escaped;
}

}  // namespace

std::vector<std::string> boxLinks(const httplib::Request& request) {
    std::vector<std::string> links;
    // A request with no local address yields only the .local link, and with no usable host name
    // either, an empty list.
    if (!request.local_addr.empty())
        links.push_back(linkTo(request.local_addr, request.local_port));
    const std::string name = shortHostName();
    if (!name.empty())
        links.push_back(linkTo(name + ".local", request.local_port));
    return links;
}

bool acceptsHtml(const httplib::Request& request) {
    std::string accept = request.get_header_value("Accept");
    std::transform(accept.begin(), accept.end(), accept.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return accept.find("text/html") != std::string::npos;
}

std::string hostRefusalPage(const std::string& host, const std::vector<std::string>& links) {
    std::string list;
    for (const std::string& link : links) {
        // Escaped once and used both as the href and as the visible text.
        const std::string shown = htmlEscaped(link);
        list += "<li><a href=\"" + shown + "\">" + shown + "</a></li>\n";
    }
    // The Host value is cut to the printed-name length before it is escaped, so entities can make
    // the shown text longer than that limit.
    return "<!DOCTYPE html>\n"
           "<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
           "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
           "<title>Open the grow box by its address</title>\n"
           "<style>body{font-family:sans-serif;max-width:36em;margin:2em auto;padding:0 1em;"
           "line-height:1.5}a{font-size:1.2em}</style>\n"
           "</head>\n<body>\n"
           "<h1>Open the grow box by its address</h1>\n"
           "<p>This page asked for the box as <b>" +
           htmlEscaped(platform::cutText(host, platform::PRINTED_NAME_BYTES)) +
           "</b>. While login is off, the box answers only to its address and its .local "
           "name, so that no web site can make its own name point at the box and use it "
           "through your browser.</p>\n"
           "<p>Open the box here:</p>\n<ul>\n" +
           list +
           "</ul>\n"
           "<p>To use the name above, open the box here, switch login on (Settings &rsaquo; "
           "Login &rsaquo; Ask for a login), and come back to it.</p>\n"
           "</body>\n</html>\n";
}

}  // namespace vt
