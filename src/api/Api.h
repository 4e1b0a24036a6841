#pragma once

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "api/Authenticator.h"
#include "api/LargeBodyGate.h"
#include "api/StatusAnswer.h"
#include "api/UpdateUpload.h"

namespace vt {

class Datastorage;
class Diary;
class MailService;
class MessageService;
class NetworkManager;
class Settings;
class System;
class TelegramBot;
class VeltranoController;

// The REST API: the route table under /api/, the request wrappers (login check, CORS header,
// web activity, exceptions answered with 500), the login tokens, and a worker that mirrors the
// activity of a web client onto the board's indicator bit INDICATOR_CLIENT_ACTIVE.
//
// Built last among the components, destroyed first. Handlers run on the HTTP server's worker
// threads and reach the components only through their operations; each component guards its
// own state.
//
// Handlers live in route files grouped by concern, all members of this one class:
//   SecurityRoutes.cpp    login, log-out, security settings, authorize, the origin check
//   StatusRoutes.cpp      status, version, time
//   ControllerRoutes.cpp  controller settings, switching timers
//   NetworkRoutes.cpp     network status, Wi-Fi mode and scan, Tor
//   DataRoutes.cpp        sensor history, software update, reboot, reset, diagnostics export,
//                         webcam picture
//   RecordRoutes.cpp      messages, event log, diary
//   DeviceRoutes.cpp      pairing, discovery, doser, calibration, output tests, programming
//   TelegramRoutes.cpp    the Telegram bot's state and settings
// A new group of routes gets a file of its own (MailRoutes.cpp, NetworkRoutes.cpp, ...), its
// handlers declared below and its rows in the route table of Api.cpp.
class Api {
public:
    using Handler = void (Api::*)(const httplib::Request&, httplib::Response&);
    using MultipartHandler = void (Api::*)(const httplib::Request&, httplib::Response&,
                                           const httplib::ContentReader&);

    // The request wrappers: the two NoAuth ones behave the same.
    enum class Wrapper { NoAuthGet, NoAuthPost, Get, Post, Multipart };
    enum class Method { Get, Post };

    // One row of the route table. `multipartHandler` is set for the Multipart wrapper only,
    // `handler` for every other.
    struct Route {
        Method method;
        const char* path;
        Wrapper wrapper;
        Handler handler = nullptr;
        MultipartHandler multipartHandler = nullptr;
    };

    // Tests only: a faster activity watcher and another clock. The device uses the defaults.
    struct Options {
        // A client counts as active while its last authenticated GET is younger than this.
        std::chrono::milliseconds activityWindow{5000};
        // The watcher's pause between two looks.
        std::chrono::milliseconds watchPeriod{1000};
        Authenticator::Clock clock = std::chrono::system_clock::now;
        // GET /api/version/update waits this long at most for the board's link or a firmware
        // flash, looking every `updatePoll`.
        std::chrono::milliseconds updateWait{30000};
        std::chrono::milliseconds updatePoll{100};
    };

    // The only route that takes a body above MAX_BODY_SIZE (streamed to disk).
    static constexpr const char* UPLOAD_PATH = "/api/version/update";
    static constexpr const char* LOGIN_PATH = "/api/auth/login";
    // Served outside /api/ (by the service), behind the login check like the API.
    static constexpr const char* WEBCAM_PATH = "/webcam";
    // The largest body of every other route: the page's largest (the settings document, a few
    // KiB; a diary note of up to Diary::MAX_NOTE_BYTES, each byte escaped at most twice over)
    // fits many times.
    static constexpr std::size_t MAX_BODY_SIZE = 64 * 1024;
    // The largest login body: a user name and a password with room to spare. A larger one is
    // refused from its head, unread.
    static constexpr std::size_t MAX_LOGIN_BODY_SIZE = 4 * 1024;
    // Requests with a body above LARGE_BODY_BYTES are handled LARGE_BODIES_AT_ONCE at a time: a
    // parsed body of the largest size holds up to 2 MB, one of LARGE_BODY_BYTES some 30 KB. One
    // that waits LARGE_BODY_WAIT in vain is answered 503 with Retry-After BUSY_RETRY_SECONDS.
    static constexpr std::size_t LARGE_BODY_BYTES = 1024;
    static constexpr std::size_t LARGE_BODIES_AT_ONCE = 2;
    static constexpr std::chrono::milliseconds LARGE_BODY_WAIT{5000};
    static constexpr int BUSY_RETRY_SECONDS = 5;
    static constexpr uint16_t CLIENT_ACTIVE_INDICATOR = 0x0020;
    // After an answer of this size the activity watcher hands free heap memory back to the
    // system at its next look.
    static constexpr std::size_t LARGE_ANSWER_BYTES = 256 * 1024;

    // Components that later work adds take their place in this list as the route table says:
    // the network manager before the mail service, the Telegram bot after `diary`.
    Api(Settings& settings, VeltranoController& controller, Datastorage& datastorage,
        System& system, NetworkManager& network, MailService& mailService,
        MessageService& messageService, Diary& diary);
    Api(Settings& settings, VeltranoController& controller, Datastorage& datastorage,
        System& system, NetworkManager& network, MailService& mailService,
        MessageService& messageService, Diary& diary, Options options);
    // With the Telegram bot; without it the Telegram routes answer 500.
    Api(Settings& settings, VeltranoController& controller, Datastorage& datastorage,
        System& system, NetworkManager& network, MailService& mailService,
        MessageService& messageService, Diary& diary, TelegramBot& telegram, Options options);
    // Stops and joins the activity watcher and prints "joined api worker". The indicator bit is
    // left as it is. The server must have stopped serving before.
    ~Api();

    Api(const Api&) = delete;
    Api& operator=(const Api&) = delete;

    // Registers the pre-flight handler and every route of routeTable() on the server, in order.
    // The server runs admitHost on every request's head, the static page's too (the service
    // adds it to its head checks).
    void init(httplib::Server& server);

    // The routes in registration order.
    static const std::vector<Route>& routeTable();

    // --- The request wrappers ---
    httplib::Server::Handler getInterceptorNoAuth(Handler handler);
    httplib::Server::Handler postInterceptorNoAuth(Handler handler);
    httplib::Server::Handler getInterceptor(Handler handler);
    httplib::Server::Handler postInterceptor(Handler handler);
    httplib::Server::HandlerWithContentReader postInterceptorMultipart(MultipartHandler handler);

    // Runs `body`; any exception is printed after "EXCEPTION DURING REQUEST:" with its dynamic
    // type and message and answered with status 500, the content set so far kept.
    static void guarded(httplib::Response& response, const std::function<void()>& body);

    // The CORS pre-flight answer for any path.
    static void preflight(const httplib::Request& request, httplib::Response& response);

    // The login check of the authenticated wrappers (SecurityRoutes.cpp): true when security
    // is on and the request carries a live token, or when security is off and admitOrigin lets
    // it pass; otherwise sets status 403.
    bool authorize(const httplib::Request& request, httplib::Response& response);
    // The check of every wrapper while login is off: a request that a browser sent from a page
    // of another origin than "http://" + its Host is refused with 403 and an error body. True
    // when it may go on.
    bool admitOrigin(const httplib::Request& request, httplib::Response& response);
    // The check of every request's head, before any route or file: while login is off, a request
    // whose Host is not a local name (isLocalHostName) is refused with 403 and a reason, since a
    // page that had its own name point at the box would pass admitOrigin: a JSON reason, or for a
    // request that accepts HTML a page with links to the box's address and .local name. A
    // request without Host passes: no browser sends one. Handled when refused.
    httplib::Server::HandlerResponse admitHost(const httplib::Request& request,
                                               httplib::Response& response);
    // The check of a request's head for a route that needs a token, while login is on: a request
    // with a body that authorize refuses is answered as authorize answers it, its body unread and
    // its connection closed, instead of being read first. Requests without a body are left to
    // their route's own check. Handled when refused.
    httplib::Server::HandlerResponse admitTokenHead(const httplib::Request& request,
                                                    httplib::Response& response);
    // Whether the route of `method` and `path` runs behind authorize.
    static bool needsToken(const std::string& method, const std::string& path);

    Authenticator& tokens() { return authenticator; }

    // --- SecurityRoutes.cpp ---
    void postLogin(const httplib::Request& request, httplib::Response& response);
    void postLogout(const httplib::Request& request, httplib::Response& response);
    void getSettingsSecurity(const httplib::Request& request, httplib::Response& response);
    void postSettingsSecurity(const httplib::Request& request, httplib::Response& response);

    // --- StatusRoutes.cpp ---
    void getStatus(const httplib::Request& request, httplib::Response& response);
    // How long ago the board's latest status report arrived (null before the first).
    void getStatusLink(const httplib::Request& request, httplib::Response& response);
    void postSensorErrorDismiss(const httplib::Request& request, httplib::Response& response);
    void getVersion(const httplib::Request& request, httplib::Response& response);
    void getTime(const httplib::Request& request, httplib::Response& response);
    void postTime(const httplib::Request& request, httplib::Response& response);

    // --- SettingsRoutes.cpp ---
    void getSettingsGeneral(const httplib::Request& request, httplib::Response& response);
    void getSettingsSystem(const httplib::Request& request, httplib::Response& response);
    void postSettingsSystem(const httplib::Request& request, httplib::Response& response);
    void getSettingsClimate(const httplib::Request& request, httplib::Response& response);
    void postSettingsClimate(const httplib::Request& request, httplib::Response& response);
    void getInfo(const httplib::Request& request, httplib::Response& response);

    // --- MailRoutes.cpp ---
    void getSettingsEmail(const httplib::Request& request, httplib::Response& response);
    void postSettingsEmail(const httplib::Request& request, httplib::Response& response);
    void postSettingsEmailTest(const httplib::Request& request, httplib::Response& response);

    // --- ControllerRoutes.cpp ---
    void getSettingsController(const httplib::Request& request, httplib::Response& response);
    void postSettingsController(const httplib::Request& request, httplib::Response& response);
    void getTimers(const httplib::Request& request, httplib::Response& response);
    void postTimers(const httplib::Request& request, httplib::Response& response);

    // --- NetworkRoutes.cpp ---
    void getNetworkStatus(const httplib::Request& request, httplib::Response& response);
    void getNetworkScan(const httplib::Request& request, httplib::Response& response);
    void getNetworkMode(const httplib::Request& request, httplib::Response& response);
    void postNetworkMode(const httplib::Request& request, httplib::Response& response);
    void getTor(const httplib::Request& request, httplib::Response& response);
    void getTorSettings(const httplib::Request& request, httplib::Response& response);
    void postTorSettings(const httplib::Request& request, httplib::Response& response);
    void postTorClear(const httplib::Request& request, httplib::Response& response);
    // --- DataRoutes.cpp ---
    void getData(const httplib::Request& request, httplib::Response& response);
    void getVersionUpdate(const httplib::Request& request, httplib::Response& response);
    void postVersionUpdate(const httplib::Request& request, httplib::Response& response,
                           const httplib::ContentReader& reader);
    void postReboot(const httplib::Request& request, httplib::Response& response);
    void postReset(const httplib::Request& request, httplib::Response& response);
    void getExport(const httplib::Request& request, httplib::Response& response);
    // The latest webcam picture; served at "/webcam" (outside /api/) behind getInterceptor.
    void getWebcam(const httplib::Request& request, httplib::Response& response);

    // --- RecordRoutes.cpp ---
    void getMessages(const httplib::Request& request, httplib::Response& response);
    void postMessages(const httplib::Request& request, httplib::Response& response);
    void getLog(const httplib::Request& request, httplib::Response& response);
    void getDiary(const httplib::Request& request, httplib::Response& response);
    void postDiaryMessage(const httplib::Request& request, httplib::Response& response);
    void postDiaryDelete(const httplib::Request& request, httplib::Response& response);
    void postDiaryClear(const httplib::Request& request, httplib::Response& response);

    // --- DeviceRoutes.cpp ---
    void getDevices(const httplib::Request& request, httplib::Response& response);
    void postDevices(const httplib::Request& request, httplib::Response& response);
    void getDiscovery(const httplib::Request& request, httplib::Response& response);
    void postDiscovery(const httplib::Request& request, httplib::Response& response);
    void getDoser(const httplib::Request& request, httplib::Response& response);
    void postDoser(const httplib::Request& request, httplib::Response& response);
    void getDoserCalibration(const httplib::Request& request, httplib::Response& response);
    void postDoserCalibration(const httplib::Request& request, httplib::Response& response);
    void postCalibrationPh4(const httplib::Request& request, httplib::Response& response);
    void postCalibrationPh7(const httplib::Request& request, httplib::Response& response);
    void postCalibrationEc14(const httplib::Request& request, httplib::Response& response);
    void postTestLights(const httplib::Request& request, httplib::Response& response);
    void postTestFan(const httplib::Request& request, httplib::Response& response);
    void postTestPump(const httplib::Request& request, httplib::Response& response);
    void postProgrammingMode(const httplib::Request& request, httplib::Response& response);
    void postProgrammingChannel(const httplib::Request& request, httplib::Response& response);

    // --- TelegramRoutes.cpp ---
    void postTelegram(const httplib::Request& request, httplib::Response& response);
    void getTelegram(const httplib::Request& request, httplib::Response& response);

private:
    TelegramBot& telegramBot();
    // Whether the live settings document asks for a login; throws for a section without a
    // boolean "enabled".
    bool loginRequired();
    void watchActivity();
    static void giveMemoryBack();
    bool clientActive() const;
    void noteAuthenticatedGet();
    // Marks an answer of LARGE_ANSWER_BYTES or more, for the watcher to give memory back.
    void noteAnswerSize(const httplib::Response& response);
    // Runs `handler` in the guard once the large-body gate lets the request in; otherwise answers
    // 503 with Retry-After.
    void handleGated(Handler handler, const httplib::Request& request, httplib::Response& response);

    Settings& settings;
    VeltranoController& controller;
    Datastorage& datastorage;
    System& system;
    NetworkManager& network;
    MailService& mailService;
    MessageService& messageService;
    Diary& diary;
    TelegramBot* telegram = nullptr;
    const Options options;
    Authenticator authenticator;
    std::atomic<bool> running{false};
    // Nanoseconds since the epoch of the latest GET that passed an authenticated wrapper.
    std::atomic<int64_t> lastGetTime{INT64_MIN};
    std::atomic<bool> largeAnswerServed{false};
    std::mutex wakeLock;
    std::condition_variable wake;
    std::thread worker;
    // One update upload at a time, and none while an update runs.
    UpdateUpload upload;
    // Exports share their working directory: one at a time.
    std::mutex exportLock;
    // Switching Tor on checks that login is on, switching login off that Tor is off: one change
    // of either at a time, so two requests at once cannot each pass the other's check.
    std::mutex accessChangeLock;
    StatusAnswer statusAnswer;
    LargeBodyGate largeBodies{LARGE_BODY_BYTES, LARGE_BODIES_AT_ONCE, LARGE_BODY_WAIT};
};

}  // namespace vt
