// Login, the security settings, and the login check of the authenticated wrappers.

#include <iostream>
#include <stdexcept>

#include "api/Api.h"
#include "api/JsonAnswer.h"
#include "settings/Settings.h"

namespace vt {

bool Api::authorize(const httplib::Request& request, httplib::Response& response) {
    // The live document decides, not the cache: a section without a boolean "enabled" throws.
    // Read in place, as every request passes here.
    bool enabled = false;
    settings.update([&enabled](nlohmann::json& document) {
        enabled = document["security"]["enabled"].get<bool>();
    });
    if (!enabled)
        return true;
    std::string token;
    if (request.has_header("x-access-token"))
        token = request.get_header_value("x-access-token");
    else if (request.has_header("authorization"))
        token = request.get_header_value("authorization");
    if (!authenticator.enabled())
        return true;
    if (authenticator.validate(token))
        return true;
    response.status = 403;
    return false;
}

void Api::postLogin(const httplib::Request& request, httplib::Response& response) {
    nlohmann::json body = parseBody(request);
    const std::string user = body["user"].get<std::string>();
    const std::string password = body["password"].get<std::string>();
    auto token = authenticator.login(user, password);
    if (!token) {
        response.status = 403;
        return;
    }
    answerJson(response, {{"status", "ok"}, {"token", *token}});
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
    // The default password is empty: turning security on without a password would let anyone
    // in with the user name alone.
    if (security.enabled && security.password.empty())
        throw std::invalid_argument("security cannot be enabled with an empty password");
    authenticator.update(security);
    answerEmptyObject(response);
}

}  // namespace vt
