// The yardstick of the API's load figure: the HTTP server of the service with the same limits
// and socket options, answering GET /api/status with a constant body of a given size.
//   bare-http-server PORT BODY_SIZE

#include <httplib.h>

#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>

#include "service/RequestLimits.h"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::cerr << "usage: bare-http-server PORT BODY_SIZE" << std::endl;
        return 2;
    }
    const int port = std::atoi(argv[1]);
    const std::string body(static_cast<size_t>(std::atol(argv[2])), 'x');
    const std::unique_ptr<vt::HttpServer> server = vt::RequestLimits::makeServer();
    vt::RequestLimits::apply(*server);
    server->Get("/api/status", [&body](const httplib::Request&, httplib::Response& response) {
        response.set_header("Access-Control-Allow-Origin", "*");
        response.set_content(body, "text/json");
    });
    return server->listen("127.0.0.1", port) ? 0 : 1;
}
