#pragma once

#include <atomic>
#include <csignal>
#include <memory>
#include <mutex>
#include <thread>

namespace vt {

class Api;
class HttpServer;

// The process: builds every component in a fixed order, serves HTTP until a stop signal, then
// tears the components down in reverse order.
class Middleware {
public:
    static Middleware& getInstance();

    // Runs the service; returns the process exit status: non-zero when the HTTP port could not
    // be bound or the server stopped accepting connections without a stop asked for, so that the
    // init system restarts the service.
    int run();

    // Runs for SIGINT and SIGTERM on the signal watcher thread (never inside an asynchronous
    // signal context): prints "received signal N" and stops the HTTP server.
    static void signalHandler(int signal);

    ~Middleware();

private:
    Middleware() = default;
    Middleware(const Middleware&) = delete;
    Middleware& operator=(const Middleware&) = delete;

    static void limitHeaps();
    void installSignalHandling();
    void removeSignalHandling();
    void watchSignals();
    static sigset_t stopSignalSet();
    void stopServer();
    void configureServer(Api& api);
    int listen();
    int serve();

    std::unique_ptr<HttpServer> server;
    std::mutex serverLock;  // guards `server` between run() and the signal watcher
    std::atomic<bool> stopRequested{false};
    std::atomic<bool> listenOver{false};
    std::atomic<bool> watcherExit{false};
    // Why the HTTP server's accept loop ended (errno), when it did by itself.
    std::atomic<int> acceptFailure{0};
    std::thread signalWatcher;
    sigset_t previousSignalMask{};
};

}  // namespace vt
