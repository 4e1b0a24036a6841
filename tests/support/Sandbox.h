#pragma once

#include <string>

namespace vt::test {

// A fresh directory laid out like the device's file system (data/, tmp/upload, sysfs GPIO
// files, the Wi-Fi MAC, a sparse dev/mem, webcam/, qzr/res/), removed again on destruction.
// While it lives the platform seam's root points at it.
class Sandbox {
public:
    explicit Sandbox(const std::string& mac = "b8:27:eb:12:34:56");
    ~Sandbox();
    Sandbox(const Sandbox&) = delete;
    Sandbox& operator=(const Sandbox&) = delete;

    const std::string& dir() const { return rootDir; }
    // The real path of a device path inside the sandbox.
    std::string path(const std::string& absolute) const { return rootDir + absolute; }

    void writeFile(const std::string& absolute, const std::string& content) const;
    std::string readFile(const std::string& absolute) const;
    bool exists(const std::string& absolute) const;

private:
    std::string rootDir;
    std::string previousRoot;  // restored on destruction, so sandboxes may nest
};

// Runs the sandbox preparation script (the one the run command uses) into `dir`.
void prepareSandboxDirectory(const std::string& dir, const std::string& mac);

std::string readFile(const std::string& path);
void writeFile(const std::string& path, const std::string& content);

}  // namespace vt::test
