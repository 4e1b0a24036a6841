/*
 * Runs the middleware in the foreground: it builds the settings, message service and diary, then
 * serves HTTP until the server is stopped, and turns SIGINT and SIGTERM into that stop. The signal
 * handler only writes the signal's number as one byte to a self-pipe, and a watcher thread reads
 * it and calls stopServer. stopServer retries until the server is running or listening is over.
 * run installs the signal handling before serve and removes it on both normal and exceptional
 * exit; the removal ends the watcher by writing a zero byte to the pipe.
 */
#include "core/Middleware.h"

#include <httplib.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>

#include "core/Diary.h"
#include "core/MessageService.h"
#include "core/Settings.h"
#include "platform/Platform.h"

namespace vt {
namespace {

// Self-pipe between the signal handler and the signal watcher thread.
int signalPipe[2] = {-1, -1};

// Written to the pipe by the shutdown to end the watcher; not a signal number.
constexpr unsigned char WATCHER_EXIT = 0;

void printBanner() {
    const std::string border(47, '#');
    const std::string blank = "#" + std::string(45, ' ') + "#";
    std::cout << border << std::endl;
    std::cout << blank << std::endl;
    std::cout << "#  Veltrano controller middlware starting     #" << std::endl;
    std::cout << blank << std::endl;
    std::cout << border << std::endl;
}

std::string readWholeFile(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    if (!file)
        return {};
    // An unreadable file gives an empty string, so the webcam route then answers 200 with an empty
    // image.
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

}  // namespace

Middleware& Middleware::getInstance() {
    static Middleware instance;
    return instance;
}

Middleware::~Middleware() {
    removeSignalHandling();
}

void Middleware::signalHandler(int signal) {
    // write may change errno, so it is saved and restored for whatever code the signal
    // interrupted; the handler does nothing beyond a single write to the pipe.
    int savedErrno = errno;
    // SIGINT and SIGTERM fit in one byte, and since no signal has number 0 the watcher cannot
    // mistake a signal for its exit marker.
    unsigned char number = static_cast<unsigned char>(signal);
    if (signalPipe[1] >= 0) {
        ssize_t ignored = ::write(signalPipe[1], &number, 1);
        (void)ignored;
    }
    errno = savedErrno;
}

void Middleware::installSignalHandling() {
    if (::pipe2(signalPipe, O_CLOEXEC) != 0) {
        throw std::runtime_error(std::string("cannot create signal pipe: ") + std::strerror(errno));
    }
    // Both flags are reset so that a stop left over from an earlier run does not end this one.
    stopRequested = false;
    listenOver = false;
    // The watcher is started before the handlers are installed, so any byte a handler writes has a
    // reader.
    signalWatcher = std::thread([this] { watchSignals(); });
    struct sigaction action {};
    action.sa_handler = &Middleware::signalHandler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

void Middleware::removeSignalHandling() {
    // Only the first call after installSignalHandling finds the watcher joinable, so the
    // destructor's later call does nothing.
    if (!signalWatcher.joinable())
        return;
    // This ends stopServer's retry loop, which may be running on the watcher thread, so that the
    // join below cannot hang.
    listenOver = true;
    // The handlers stay installed (a late signal is simply written to a pipe nobody reads
    // until it is closed below); reset them to the default first.
    std::signal(SIGINT, SIG_DFL);
    std::signal(SIGTERM, SIG_DFL);
    unsigned char exitMarker = WATCHER_EXIT;
    ssize_t ignored = ::write(signalPipe[1], &exitMarker, 1);
    (void)ignored;
    signalWatcher.join();
    ::close(signalPipe[0]);
    ::close(signalPipe[1]);
    signalPipe[0] = signalPipe[1] = -1;
}

void Middleware::watchSignals() {
    while (true) {
        unsigned char number = 0;
        ssize_t got = ::read(signalPipe[0], &number, 1);
        if (got < 0 && errno == EINTR)
            continue;
        // An error other than EINTR, the end of the pipe, or the exit marker ends the watcher.
        if (got <= 0 || number == WATCHER_EXIT)
            return;
        std::cout << "received signal " << static_cast<int>(number) << std::endl;
        stopServer();
    }
}

void Middleware::stopServer() {
    stopRequested = true;
    // A signal may arrive while the components are still being built or just before the
    // server has started listening; keep trying until the server is up or run() has decided
    // not to listen, so that no stop request is lost.
    while (!listenOver) {
        {
            std::lock_guard<std::mutex> guard(serverLock);
            // The pointer is empty until serve creates the server, and is_running stays false
            // until it listens; the lock keeps this check from racing serve's assignment.
            if (server && server->is_running()) {
                server->stop();
                return;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

void Middleware::configureServer() {
    // 536870912 bytes is 512 MiB.
    server->set_payload_max_length(536870912);
    server->set_mount_point("/", "./res/static");
    // Any path that gives a 404 is redirected to the root page.
    server->set_error_handler([](const httplib::Request&, httplib::Response& res) {
        if (res.status == 404) {
            res.set_header("Location", "/");
            res.status = 302;
        }
    });
    server->Get("/webcam", [](const httplib::Request&, httplib::Response& res) {
        res.set_header("Access-Control-Allow-Origin", "*");
        std::string picture = readWholeFile(platform::path("/webcam/webcam.jpg"));
        std::cout << "WEBCAM" << picture.size() << std::endl;
        res.set_content(picture, "image/jpeg");
        res.status = 200;
    });
}

int Middleware::listen() {
    const int port = platform::ports().http;
    // A stop that came in before listening returns success without binding the port.
    if (stopRequested)
        return 0;
    if (!server->bind_to_port("0.0.0.0", port)) {
        int reason = errno;
        std::cout << "ERROR: cannot listen on 0.0.0.0 port " << port << ": "
                  << std::strerror(reason) << std::endl;
        return 1;
    }
    // Blocks until stopServer stops the server.
    server->listen_after_bind();
    return 0;
}

int Middleware::run() {
    installSignalHandling();
    int status = 0;
    try {
        status = serve();
    } catch (...) {
        // The watcher must be joined before the error leaves run, since destroying a joinable
        // std::thread terminates the process.
        removeSignalHandling();
        throw;
    }
    removeSignalHandling();
    return status;
}

int Middleware::serve() {
    printBanner();

    Settings settings;
    MessageService messages;
    Diary diary;

    std::cout << "INIT DONE" << std::endl;

    std::cout << "CONN DONE" << std::endl;

    {
        std::lock_guard<std::mutex> guard(serverLock);
        server = std::make_unique<httplib::Server>();
    }
    configureServer();
    messages.log("VTC middleware was started", "", VERBOSITY_INFO);

    int status = listen();
    // Set only after listen returns, so that a stop request retries until the server is running or
    // has given up.
    listenOver = true;

    std::cout << "MIDDLEWARE EXITING" << std::endl;
    messages.saveLog();
    return status;
}

}  // namespace vt
