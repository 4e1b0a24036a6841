// Login, log-out, the security settings, and the checks every wrapper makes before a handler
// runs: the login token, and the refusal of other sites and other host names while login is off.

#include <algorithm>
#include <cctype>
#include <chrono>
#include <iostream>
#include <stdexcept>

#include "api/Api.h"
#include "api/BoxLinks.h"
#include "api/HostName.h"
#include "api/JsonAnswer.h"
#include "network/NetworkManager.h"
#include "platform/PrintableText.h"
#include "settings/Settings.h"

namespace vt {
namespace {

constexpr size_t SHORTEST_PASSWORD = 8;

bool sameTextIgnoringCase(const std::string& a, const std::string& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

// The token of a request: the header "x-access-token" when present (even empty), else the
// whole of "authorization" (no scheme word stripped), else empty.
std::string accessToken(const httplib::Request& request) {
    if (request.has_header("x-access-token"))
        return request.get_header_value("x-access-token");
    return request.get_header_value("authorization");
}

// Whether the request names the box by a name the host rule refuses while login is off.
bool namesTheBoxByAnotherName(const httplib::Request& request) {
    return request.has_header("Host") && !isLocalHostName(request.get_header_value("Host"));
}

// Why login is not switched off from a page that would then be refused: the grower would be
// locked out of the name they use, with the reason only on a page they can no longer load.
std::string whyLoginStaysOn(const httplib::Request& request) {
    std::string names;
    for (const std::string& link : boxLinks(request))
        names += (names.empty() ? "" : " or ") + link;
    return "Login stays on: while login is off the box answers only to its address or its "
           ".local name, so this page would be refused. Open the box by " +
           (names.empty() ? std::string("its address") : names) + " and switch login off there.";
}

void answerTooManyLogins(httplib::Response& response, std::chrono::seconds wait) {
    response.set_header("Retry-After", std::to_string(wait.count()));
    answerError(response, 429,
                "Too many failed logins. Try again in " + std::to_string(wait.count()) + " s.");
}

}  // namespace

bool Api::loginRequired() {
    // The live document decides, not the cache: a section without a boolean "enabled" throws.
    // Read in place, as every request passes here.
    bool enabled = false;
    settings.update([&enabled](nlohmann::json& document) {
        enabled = document["security"]["enabled"].get<bool>();
    });
    return enabled;
}

// A browser names the page that made a request in "Origin". While login is off, nothing but the
// box's own page may change or read the box through a visitor's browser: without this, any web
// page the grower opens could post to the box's address in the grower's network. Requests
// without Origin (scripts, apps, the address bar) pass; with login on, the token stops a page
// elsewhere, which never has one.
bool Api::admitOrigin(const httplib::Request& request, httplib::Response& response) {
    if (!request.has_header("Origin"))
        return true;
    const std::string origin = request.get_header_value("Origin");
    if (sameTextIgnoringCase(origin, "http://" + request.get_header_value("Host")))
        return true;
    if (loginRequired())
        return true;
    answerError(response, 403,
                "Refused: a page of another site may not use the box while login is off.");
    return false;
}

httplib::Server::HandlerResponse Api::admitHost(const httplib::Request& request,
                                                httplib::Response& response) {
    if (!namesTheBoxByAnotherName(request) || loginRequired())
        return httplib::Server::HandlerResponse::Unhandled;
    response.status = 403;
    // A browser's address bar would show the JSON as raw text: it gets a page with links to
    // the names that work. The page's own API calls and scripts keep the reason as JSON.
    if (acceptsHtml(request)) {
        response.set_header("Cache-Control", "no-store");
        response.set_content(hostRefusalPage(request.get_header_value("Host"), boxLinks(request)),
                             "text/html; charset=utf-8");
        return httplib::Server::HandlerResponse::Handled;
    }
    answerError(response, 403,
                "Refused: while login is off the box answers only to its address (or "
                "localhost, or its .local name). Open it by its address, or switch login on.");
    return httplib::Server::HandlerResponse::Handled;
}

httplib::Server::HandlerResponse Api::admitTokenHead(const httplib::Request& request,
                                                     httplib::Response& response) {
    // A request without a body costs nothing to read: its route's check is enough.
    const bool framesBody =
        request.has_header("Transfer-Encoding") ||
        (request.has_header("Content-Length") && request.get_header_value("Content-Length") != "0");
    if (!framesBody || !needsToken(request.method, request.path) || !loginRequired())
        return httplib::Server::HandlerResponse::Unhandled;
    if (authorize(request, response))
        return httplib::Server::HandlerResponse::Unhandled;
    // The body stays unread: the connection cannot carry another request after it.
    response.set_header("Connection", "close");
    return httplib::Server::HandlerResponse::Handled;
}

bool Api::authorize(const httplib::Request& request, httplib::Response& response) {
    if (!loginRequired())
        return admitOrigin(request, response);
    if (!authenticator.enabled())
        return true;
    if (authenticator.validate(accessToken(request)))
        return true;
    response.status = 403;
    return false;
}

void Api::postLogin(const httplib::Request& request, httplib::Response& response) {
    // An address that must wait costs no parse of its body.
    const auto wait = authenticator.loginWait(request.remote_addr);
    if (wait.count() > 0) {
        answerTooManyLogins(response, wait);
        return;
    }
    nlohmann::json body = parseBody(request);
    const std::string user = body["user"].get<std::string>();
    const std::string password = body["password"].get<std::string>();
    const auto result = authenticator.login(request.remote_addr, user, password);
    if (result.retryAfter.count() > 0) {
        answerTooManyLogins(response, result.retryAfter);
        return;
    }
    if (!result.token) {
        response.status = 403;
        return;
    }
    answerJson(response, {{"status", "ok"}, {"token", *result.token}});
}

void Api::postLogout(const httplib::Request& request, httplib::Response& response) {
    authenticator.revoke(accessToken(request));
    answerEmptyObject(response);
}

void Api::getSettingsSecurity(const httplib::Request&, httplib::Response& response) {
    // The password never leaves the service.
    answerJson(
        response,
        {{"enabled", authenticator.enabled()}, {"password", ""}, {"user", authenticator.user()}});
}

void Api::postSettingsSecurity(const httplib::Request& request, httplib::Response& response) {
    nlohmann::json body = parseBody(request);
    std::cout << "POSTED settings" << printableBody(body) << std::endl;
    SecuritySettings security;
    security.enabled = body["enabled"].get<bool>();
    security.user = body["user"].get<std::string>();
    security.password = body["password"].get<std::string>();
    // Switching login off may leave the password empty; any password set is a real one.
    if ((security.enabled || !security.password.empty()) &&
        platform::characterCount(security.password) < SHORTEST_PASSWORD) {
        answerError(response, 400, "The password needs at least 8 characters.");
        return;
    }
    if (!security.enabled && namesTheBoxByAnotherName(request)) {
        answerError(response, 409, whyLoginStaysOn(request));
        return;
    }
    const std::lock_guard<std::mutex> oneAccessChange(accessChangeLock);
    if (!security.enabled && network.isTorEnabled()) {
        answerError(response, 400,
                    "Switch Tor off first: with Tor on, login keeps the box closed to the "
                    "internet.");
        return;
    }
    authenticator.update(security);
    answerEmptyObject(response);
}

}  // namespace vt
