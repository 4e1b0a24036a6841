/*
 * startServingApi starts the sandboxed service, then polls the probe path with a serviceClient
 * client until a response arrives or failure() says the service cannot serve.
 */
#include "support/ServiceApi.h"

#include <iostream>

namespace vt::test {

httplib::Client serviceClient(const ServiceSandbox& box) {
    httplib::Client client("127.0.0.1", box.httpPort());
    client.set_read_timeout(PATIENT_WAIT);
    return client;
}

bool startServingApi(ServiceSandbox& box, const char* probePath) {
    auto& service = box.start();
    auto client = serviceClient(box);
    // A Get result is true once any HTTP response arrived, whatever its status code.
    if (!box.waitWhileServing([&] { return static_cast<bool>(client.Get(probePath)); },
                              test::PATIENT_WAIT_MS)) {
        const std::string failure = box.failure();
        // failure() already carries the console, so the output is printed alone only when it is
        // empty.
        std::cerr << (failure.empty() ? service.output() : failure);
        return false;
    }
    return true;
}

}  // namespace vt::test
