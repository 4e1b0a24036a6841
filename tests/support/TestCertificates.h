#pragma once

#include <string>

namespace vt::test {

// A certificate authority made for one test run with openssl, and a server certificate it
// signed for the name "localhost" (only that name: 127.0.0.1 does not match it).
class TestCertificates {
public:
    TestCertificates();
    ~TestCertificates();
    TestCertificates(const TestCertificates&) = delete;
    TestCertificates& operator=(const TestCertificates&) = delete;

    std::string caFile() const { return dir + "/ca.pem"; }
    std::string certFile() const { return dir + "/server.pem"; }
    std::string keyFile() const { return dir + "/server.key"; }

private:
    std::string dir;
};

}  // namespace vt::test
