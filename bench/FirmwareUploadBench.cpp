// The firmware upload is stop-and-wait: every byte goes out and its echo comes back before the
// next one. At 19200 baud a byte takes about 0.52 ms each way, so the line alone allows at most
// 960 image bytes per second. These benchmarks upload an image to board-sim in a sandbox, once
// with the bootloader paced like the real line and once unpaced, which shows the service's own
// cost per byte.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <iostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "controller/Firmware.h"
#include "platform/Platform.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

std::string shellWord(const std::string& text) {
    return vt::platform::shellQuote(text);
}

void run(const std::string& command) {
    if (std::system(command.c_str()) != 0)
        throw std::runtime_error("failed: " + command);
}

// A sandbox root with board-sim on its serial line and an image of `size` bytes.
class SimulatedBoard {
public:
    SimulatedBoard(size_t size, unsigned bootRate) {
        std::string pattern = (fs::temp_directory_path() / "vt-bench-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr)
            throw std::runtime_error("mkdtemp failed");
        root = pattern;
        const std::string boardSim = std::string(VT_BINARY_DIR) + "/board-sim";
        run("sh " + shellWord(std::string(VT_SOURCE_DIR) + "/sim/prepare-sandbox.sh") + " " +
            shellWord(root) + " >/dev/null");
        run(shellWord(boardSim) + " --write-image " + shellWord(root + "/qzr/res/firmware.hex") +
            " --version 1.4.2 --image-size " + std::to_string(size) + " >/dev/null");

        std::vector<std::string> arguments = {
            boardSim,    "--root",       root,          "--version",
            "0.0.1-old", "--no-control", "--boot-rate", std::to_string(bootRate)};
        std::vector<char*> argv;
        for (auto& argument : arguments)
            argv.push_back(argument.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        int failed = ::posix_spawn(&child, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        if (failed != 0)
            throw std::runtime_error("cannot start " + boardSim);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        struct stat info {};
        while (::lstat((root + "/dev/ttyS0").c_str(), &info) != 0) {
            if (std::chrono::steady_clock::now() > deadline)
                throw std::runtime_error("board-sim did not open its line");
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        previousRoot = vt::platform::root();
        vt::platform::setRoot(root);
    }

    ~SimulatedBoard() {
        vt::platform::setRoot(previousRoot);
        ::kill(child, SIGTERM);
        int status = 0;
        ::waitpid(child, &status, 0);
        std::error_code ignored;
        fs::remove_all(root, ignored);
    }

private:
    std::string root;
    std::string previousRoot;
    pid_t child = -1;
};

// Arguments: image size in bytes, bootloader byte rate (1920 = 19200 baud, 0 = unpaced).
void BM_FirmwareUpload(benchmark::State& state) {
    const auto size = static_cast<size_t>(state.range(0));
    SimulatedBoard board(size, static_cast<unsigned>(state.range(1)));
    vt::Firmware firmware;
    // The upload's console lines are not what is measured.
    std::streambuf* console = std::cout.rdbuf(nullptr);
    for (auto _ : state) {
        try {
            firmware.upload();
        } catch (const vt::FirmwareException& error) {
            std::cout.rdbuf(console);
            state.SkipWithError(error.what());
            return;
        }
    }
    std::cout.rdbuf(console);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}

BENCHMARK(BM_FirmwareUpload)
    ->ArgNames({"bytes", "boot_rate"})
    ->Args({32768, 1920})
    ->Args({32768, 0})
    ->Args({4096, 1920})  // bench/run --quick
    ->Args({4096, 0})
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

}  // namespace
