// board-sim: the climate board on a pseudo-terminal, for the sandbox and the tests.

#include <signal.h>

#include <atomic>
#include <fstream>
#include <iostream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "board/Bootloader.h"
#include "board/Options.h"
#include "board/Simulator.h"

namespace {

// Written by the signal handler and read by the simulator's loop through run().
std::atomic<bool> stopRequested{false};

void onSignal(int) {
    stopRequested.store(true);
}

// The firmware version the board runs unless told otherwise: the one the service requires.
std::string versionFromFile(const std::string& path) {
    std::ifstream in(path);
    if (!in)
        throw std::runtime_error("cannot read " + path + " (give --version TEXT)");
    // Parsing without exceptions yields a discarded value on bad JSON, turned into the
    // runtime_error below.
    nlohmann::json document = nlohmann::json::parse(in, nullptr, false);
    if (document.is_discarded() || !document.is_object() || !document.contains("version") ||
        !document["version"].is_string()) {
        throw std::runtime_error(path + " holds no string member \"version\"");
    }
    return document["version"].get<std::string>();
}

int writeImage(const vt::boardsim::Options& options) {
    // A version given on the command line wins over the version file.
    std::string version = options.version ? *options.version : versionFromFile(options.versionFile);
    vt::boardsim::Bytes image = vt::boardsim::makeImage(version, options.imageSize);
    std::ofstream out(options.writeImage, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(image.data()),
              static_cast<std::streamsize>(image.size()));
    // Closing first flushes the data, so the check below also catches a failed final write.
    out.close();
    if (!out)
        throw std::runtime_error("cannot write " + options.writeImage);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    vt::boardsim::Options options;
    try {
        // Bad arguments exit with 2 after the usage text; failures past this point exit with 1.
        options = vt::boardsim::parseOptions(std::vector<std::string>(argv + 1, argv + argc));
    } catch (const std::invalid_argument& error) {
        std::cerr << "board-sim: " << error.what() << "\n" << vt::boardsim::usage() << std::endl;
        return 2;
    }
    try {
        // Writing an image ends the program without starting the simulator.
        if (!options.writeImage.empty())
            return writeImage(options);
        std::string version =
            options.version ? *options.version : versionFromFile(options.versionFile);

        // The signals are taken only while the loop waits, so none is lost between checks.
        sigset_t stopSignals;
        sigemptyset(&stopSignals);
        for (int signal : {SIGTERM, SIGINT, SIGHUP})
            sigaddset(&stopSignals, signal);
        // The three signals are blocked before their handler is installed, so one arriving in
        // between stays pending instead of ending the process.
        sigprocmask(SIG_BLOCK, &stopSignals, nullptr);
        struct sigaction action {};
        action.sa_handler = onSignal;
        for (int signal : {SIGTERM, SIGINT, SIGHUP})
            sigaction(signal, &action, nullptr);
        ::signal(SIGPIPE, SIG_IGN);

        // The constructor throws when the serial line or the control channel cannot be opened;
        // that ends up in the catch below.
        vt::boardsim::Simulator simulator(options, version);
        simulator.run(stopRequested);
        std::cout << "board-sim: stopped" << std::endl;
        return 0;
    } catch (const std::exception& error) {
        std::cerr << "board-sim: " << error.what() << std::endl;
        return 1;
    }
}
