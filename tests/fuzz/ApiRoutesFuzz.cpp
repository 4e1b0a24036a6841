// The body of every JSON route posted to the API, handed to the route's own request wrapper as
// the HTTP server would hand it (login check, exception guard), without the socket.
//
// The first byte picks the route among the POST routes of the route table, the rest is the
// body. The components run in a sandbox with every command recorded; their saves are held
// back, as a settings save waits a second and the diary would write itself out per input.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "api/Api.h"
#include "settings/Settings.h"
#include "support/ApiHarness.h"

namespace {

struct Fixture {
    Fixture() {
        apiHarness.settings().holdBackSaves();
        apiHarness.diary().holdBackSaves();
        for (const vt::Api::Route& route : vt::Api::routeTable()) {
            if (route.method != vt::Api::Method::Post)
                continue;
            if (route.wrapper == vt::Api::Wrapper::Post)
                routes.push_back({route.path, apiHarness.api().postInterceptor(route.handler)});
            else if (route.wrapper == vt::Api::Wrapper::NoAuthPost)
                routes.push_back(
                    {route.path, apiHarness.api().postInterceptorNoAuth(route.handler)});
        }
    }

    // Leaves nothing an input changed that would steer or slow the next one.
    void reset() {
        apiHarness.parts().runner().clear();
        apiHarness.diary().clear();
        // A posted security section would lock every later input out with 403.
        if (apiHarness.api().tokens().enabled())
            apiHarness.api().tokens().update({false, "", ""});
    }

    struct Entry {
        std::string path;
        httplib::Server::Handler handler;
    };
    vt::test::ApiHarness apiHarness;
    std::vector<Entry> routes;
};

Fixture& fixture() {
    static Fixture instance;
    return instance;
}

bool answeredAsJson(const httplib::Response& response) {
    if (response.body.empty())
        return true;
    return nlohmann::json::accept(response.body);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool quiet = [] {
        // The handlers print every posted body; at fuzzing rates that is all the run would do.
        std::cout.setstate(std::ios::badbit);
        return true;
    }();
    (void)quiet;
    if (size == 0)
        return 0;
    Fixture& routes = fixture();
    const Fixture::Entry& route = routes.routes[data[0] % routes.routes.size()];

    httplib::Request request;
    request.method = "POST";
    request.path = route.path;
    request.set_header("Content-Type", "application/json");
    request.body.assign(reinterpret_cast<const char*>(data + 1), size - 1);
    httplib::Response response;
    route.handler(request, response);

    // The wrapper turns every failure into an answer: none, the refusal of a body nested too deep
    // (400, with a JSON error), the login's 403 or the guard's 500.
    const int status = response.status;
    if (status != -1 && status != 200 && status != 400 && status != 403 && status != 500)
        std::abort();
    if ((status == -1 || status == 200 || status == 400) && !answeredAsJson(response))
        std::abort();
    routes.reset();
    return 0;
}
