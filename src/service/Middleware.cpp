#include "service/Middleware.h"

#include <httplib.h>
#include <malloc.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <iostream>
#include <optional>
#include <string>

#include "api/Api.h"
#include "controller/VeltranoController.h"
#include "mail/MailService.h"
#include "network/NetworkManager.h"
#include "platform/Platform.h"
#include "records/Datastorage.h"
#include "records/Diary.h"
#include "records/MessageService.h"
#include "service/HttpServer.h"
#include "service/RequestLimits.h"
#include "settings/Settings.h"
#include "system/ClockThread.h"
#include "system/System.h"
#include "telegram/TelegramBot.h"

namespace vt {
namespace {

void printBanner() {
    const std::string border(47, '#');
    const std::string blank = "#" + std::string(45, ' ') + "#";
    std::cout << border << std::endl;
    std::cout << blank << std::endl;
    std::cout << "#  Veltrano controller middlware starting     #" << std::endl;
    std::cout << blank << std::endl;
    std::cout << border << std::endl;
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
    std::cout << "received signal " << signal << std::endl;
    getInstance().stopServer();
}

void Middleware::installSignalHandling() {
    stopRequested = false;
    listenOver = false;
    watcherExit = false;
    // SIGINT and SIGTERM are blocked in this thread and so in every thread started from here
    // on; the watcher takes them with sigwait and runs the handler in a normal thread, where
    // printing and stopping the server are safe. No thread is ever interrupted by them.
    sigset_t stopSignals = stopSignalSet();
    pthread_sigmask(SIG_BLOCK, &stopSignals, &previousSignalMask);
    signalWatcher = std::thread([this] { watchSignals(); });
}

void Middleware::removeSignalHandling() {
    if (!signalWatcher.joinable())
        return;
    listenOver = true;
    watcherExit = true;
    pthread_kill(signalWatcher.native_handle(), SIGTERM);
    signalWatcher.join();
    pthread_sigmask(SIG_SETMASK, &previousSignalMask, nullptr);
}

sigset_t Middleware::stopSignalSet() {
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    return signals;
}

void Middleware::watchSignals() {
    const sigset_t stopSignals = stopSignalSet();
    while (true) {
        int number = 0;
        if (sigwait(&stopSignals, &number) != 0)
            continue;
        if (watcherExit)
            return;
        signalHandler(number);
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
            if (server && server->is_running()) {
                server->stop();
                return;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

void Middleware::configureServer(Api& api) {
    RequestLimits::apply(*server);
    RequestLimits::checkApiHeadsWith(*server, api);
    server->set_mount_point("/", "./res/static");
    server->set_error_handler([](const httplib::Request&, httplib::Response& res) {
        if (res.status == 404) {
            res.set_header("Location", "/");
            res.status = 302;
        }
    });
    // A picture of the grow room: with login on it needs a token like the API.
    server->Get(Api::WEBCAM_PATH, api.getInterceptor(&Api::getWebcam));
    api.init(*server);
}

int Middleware::listen() {
    const int port = platform::ports().http;
    if (stopRequested)
        return 0;
    if (!RequestLimits::bind(*server, "0.0.0.0", port)) {
        int reason = errno;
        std::cout << "ERROR: cannot listen on 0.0.0.0 port " << port << ": "
                  << std::strerror(reason) << std::endl;
        return 1;
    }
    // The only error the server reports without a request: its accept loop failed and ended.
    acceptFailure = 0;
    server->set_error_logger([this](const httplib::Error& error, const httplib::Request* request) {
        if (error == httplib::Error::Connection && request == nullptr)
            acceptFailure = errno;
    });
    const bool served = server->listen_after_bind();
    if (served || stopRequested)
        return 0;
    // The server stopped taking connections without a stop asked for: the service is of no use
    // any more, and only an exit the init system counts as a failure brings it back.
    std::cout << "ERROR: the HTTP server stopped accepting connections on port " << port << ": "
              << (acceptFailure ? std::strerror(acceptFailure) : "its listening socket failed")
              << std::endl;
    return 1;
}

// Set before any thread exists. glibc gives busy threads heaps of their own (up to eight per
// core) and keeps what they freed; the service's threads mostly sleep, and a dozen heaps each
// holding an old answer cost more memory than the rare wait for a shared one. Large blocks are
// mapped and unmapped on their own at a fixed size: left to itself, the allocator raises that
// size after each large answer and then keeps the next ones in the heap.
void Middleware::limitHeaps() {
#ifdef __GLIBC__
    mallopt(M_ARENA_MAX, 2);
    mallopt(M_MMAP_THRESHOLD, 128 * 1024);
#endif
}

int Middleware::run() {
    limitHeaps();
    installSignalHandling();
    int status = 0;
    try {
        status = serve();
    } catch (...) {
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
    VeltranoController controller(settings, messages);
    Diary diary;
    System system(controller, messages, diary, settings);

    std::cout << "INIT DONE" << std::endl;

    Datastorage datastorage(controller);
    // A factory reset must keep the sensor history from writing its files again.
    auto historyHeldOnReset =
        system.holdBackOnReset([&datastorage] { datastorage.holdBackSaves(); });
    NetworkManager network(settings, controller, messages);
    MailService mail(settings, controller);
    TelegramBot telegram(settings, controller, network, messages);

    // Started after CONN DONE, but declared before the API so that the API is destroyed first;
    // closed off before the controller and System go.
    std::optional<ClockThread> clock;
    Api api(settings, controller, datastorage, system, network, mail, messages, diary, telegram,
            Api::Options());

    controller.connect();
    std::cout << "CONN DONE" << std::endl;
    clock.emplace(controller, system);

    {
        std::lock_guard<std::mutex> guard(serverLock);
        server = RequestLimits::makeServer();
    }
    configureServer(api);
    messages.log("VTC middleware was started", "", VERBOSITY_INFO);

    int status = listen();
    listenOver = true;

    std::cout << "MIDDLEWARE EXITING" << std::endl;
    messages.saveLog();
    return status;
}

}  // namespace vt
