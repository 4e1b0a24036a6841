#pragma once

#include <httplib.h>

#include "support/ServiceProcess.h"

namespace vt::test {

// Starts middleware-sim in `box` and waits until its API answers `probePath`; false (with the
// service's output in the test log) when it does not within 20 s, and at once when the service
// has ended or cannot listen.
bool startServingApi(ServiceSandbox& box, const char* probePath);

// A client of the sandbox service's HTTP port with a 10 s read timeout.
httplib::Client serviceClient(const ServiceSandbox& box);

}  // namespace vt::test
