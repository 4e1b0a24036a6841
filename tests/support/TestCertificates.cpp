/*
 * Makes a temporary directory holding a fresh CA and a localhost server certificate it signed, by
 * running three openssl commands through the shell. The destructor deletes the directory with all
 * keys.
 */
#include "support/TestCertificates.h"

#include <cstdlib>
#include <filesystem>
#include <stdexcept>

#include "platform/Platform.h"
#include "support/Sandbox.h"

namespace vt::test {

namespace fs = std::filesystem;

TestCertificates::TestCertificates() {
    std::string pattern = (fs::temp_directory_path() / "vt-certs-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr)
        throw std::runtime_error("mkdtemp failed");
    dir = pattern;
    // The extension file, used by -extfile when signing, gives the server certificate the name
    // localhost, no CA rights and server-auth usage only.
    writeFile(dir + "/server.ext",
              "subjectAltName=DNS:localhost\nbasicConstraints=CA:FALSE\n"
              "extendedKeyUsage=serverAuth\n");
    // Every command runs inside dir, so the relative key and certificate names land there.
    const std::string in = "cd " + platform::shellQuote(dir) + " && ";
    // P-256 EC keys, left unencrypted by -nodes so no passphrase is asked.
    const std::string key = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
    const std::string command =
        in + "openssl req -x509" + key +
        " -keyout ca.key -out ca.pem -days 2 -subj '/CN=Veltrano Test CA' && "
        "openssl req" +
        key +
        " -keyout server.key -out server.csr -subj '/CN=localhost' && "
        "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial "
        "-out server.pem -days 2 -extfile server.ext";
    // Output is silenced; a failing step stops the && chain, and its nonzero status throws.
    if (std::system((command + " >/dev/null 2>&1").c_str()) != 0)
        throw std::runtime_error("openssl could not make the test certificates");
}

TestCertificates::~TestCertificates() {
    std::error_code ignored;
    fs::remove_all(dir, ignored);
}

}  // namespace vt::test
