#include "api/Api.h"

#include <malloc.h>

#include <algorithm>
#include <boost/exception/diagnostic_information.hpp>
#include <iostream>

#include "api/JsonAnswer.h"
#include "controller/VeltranoController.h"
#include "platform/SaveFailed.h"
#include "system/System.h"

namespace vt {

using Method = Api::Method;
using Wrapper = Api::Wrapper;

// The route table in registration order. Rows marked "later:" belong to routes whose handlers
// are not built yet; each is added at its marked place, so the order of the table never changes.
//
//  #  method  path                              wrapper    handler
//  1  OPTIONS ".*"                              none       preflight (registered by init)
//  2  POST    /api/auth/login                   NoAuthPost postLogin
//  3  GET     /api/status                       Get        getStatus
//  4  GET     /api/settings/                    Get        later: getSettingsGeneral
//  5  GET     /api/settings/general             Get        later: getSettingsGeneral
//  6  GET     /api/settings/system              Get        later: getSettingsSystem
//  7  POST    /api/settings/system              Post       later: postSettingsSystem
//  8  GET     /api/settings/climate             Get        later: getSettingsClimate
//  9  POST    /api/settings/climate             Post       later: postSettingsClimate
// 10  GET     /api/settings/controller          Get        getSettingsController
// 11  POST    /api/settings/controller          Post       postSettingsController
// 12  GET     /api/settings/email               Get        later: getSettingsEmail
// 13  POST    /api/settings/email               Post       later: postSettingsEmail
// 14  POST    /api/settings/emailtest           Post       later: postSettingsEmailTest
// 15  GET     /api/settings/security            Get        getSettingsSecurity
// 16  POST    /api/settings/security            Post       postSettingsSecurity
// 17  POST    /api/settings/reboot              Post       postReboot
// 18  POST    /api/settings/reset               Post       postReset
// 19  GET     /api/settings/timers              Get        getTimers
// 20  POST    /api/settings/timers              Post       postTimers
// 21  GET     /api/settings/doser               Get        getDoser
// 22  POST    /api/settings/doser               Post       postDoser
// 23  GET     /api/settings/doser_calibration   Get        getDoserCalibration
// 24  POST    /api/settings/doser_calibration   Post       postDoserCalibration
// 25  GET     /api/network/status               Get        getNetworkStatus
// 26  GET     /api/network/scan                 Get        getNetworkScan
// 27  GET     /api/network/mode                 Get        getNetworkMode
// 28  POST    /api/network/mode                 Post       postNetworkMode
// 29  GET     /api/network/tor                  Get        getTor
// 30  POST    /api/network/tor/settings         Post       postTorSettings
// 31  GET     /api/network/tor/settings         Get        getTorSettings
// 32  POST    /api/network/tor/clear            Post       postTorClear
// 33  POST    /api/network/telegram             Post       postTelegram
// 34  GET     /api/network/telegram             Get        getTelegram
// 35  POST    /api/messages                     Post       postMessages
// 36  GET     /api/messages                     Get        getMessages
// 37  GET     /api/info                         NoAuthPost later: getInfo (a GET route)
// 38  GET     /api/data                         Get        getData
// 39  POST    /api/programming/mode             Post       postProgrammingMode
// 40  POST    /api/programming/channel          Post       postProgrammingChannel
// 41  GET     /api/version                      Get        getVersion
// 42  GET     /api/version/update               Get        getVersionUpdate
// 43  POST    /api/version/update               Multipart  postVersionUpdate
// 44  GET     /api/devices                      Get        getDevices
// 45  POST    /api/devices                      Post       postDevices
// 46  GET     /api/devices/discovery            Get        getDiscovery
// 47  POST    /api/devices/discovery            Post       postDiscovery
// 48  POST    /api/calibration/ph4              Post       postCalibrationPh4
// 49  POST    /api/calibration/ph7              Post       postCalibrationPh7
// 50  POST    /api/calibration/ec14             Post       postCalibrationEc14
// 51  POST    /api/test/lights                  Post       postTestLights
// 52  POST    /api/test/fan                     Post       postTestFan
// 53  POST    /api/test/pump                    Post       postTestPump
// 54  GET     /api/log                          Get        getLog
// 55  GET     /api/export                       Get        getExport
// 56  GET     /api/time                         Get        getTime
// 57  POST    /api/time                         Post       postTime
// 58  GET     /api/diary                        Get        getDiary
// 59  POST    /api/diary/message                Post       postDiaryMessage
// 60  POST    /api/diary/delete                 Post       postDiaryDelete
// 61  POST    /api/diary/clear                  Post       postDiaryClear
// 62  GET     /api/status/link                  Get        getStatusLink
// 63  POST    /api/status/errors/dismiss        Post       postSensorErrorDismiss
// 64  POST    /api/auth/logout                  Post       postLogout
const std::vector<Api::Route>& Api::routeTable() {
    static const std::vector<Route> table = {
        {Method::Post, LOGIN_PATH, Wrapper::NoAuthPost, &Api::postLogin},
        {Method::Get, "/api/status", Wrapper::Get, &Api::getStatus},
        {Method::Get, "/api/settings/", Wrapper::Get, &Api::getSettingsGeneral},
        {Method::Get, "/api/settings/general", Wrapper::Get, &Api::getSettingsGeneral},
        {Method::Get, "/api/settings/system", Wrapper::Get, &Api::getSettingsSystem},
        {Method::Post, "/api/settings/system", Wrapper::Post, &Api::postSettingsSystem},
        {Method::Get, "/api/settings/climate", Wrapper::Get, &Api::getSettingsClimate},
        {Method::Post, "/api/settings/climate", Wrapper::Post, &Api::postSettingsClimate},
        {Method::Get, "/api/settings/controller", Wrapper::Get, &Api::getSettingsController},
        {Method::Post, "/api/settings/controller", Wrapper::Post, &Api::postSettingsController},
        {Method::Get, "/api/settings/email", Wrapper::Get, &Api::getSettingsEmail},
        {Method::Post, "/api/settings/email", Wrapper::Post, &Api::postSettingsEmail},
        {Method::Post, "/api/settings/emailtest", Wrapper::Post, &Api::postSettingsEmailTest},
        {Method::Get, "/api/settings/security", Wrapper::Get, &Api::getSettingsSecurity},
        {Method::Post, "/api/settings/security", Wrapper::Post, &Api::postSettingsSecurity},
        {Method::Post, "/api/settings/reboot", Wrapper::Post, &Api::postReboot},
        {Method::Post, "/api/settings/reset", Wrapper::Post, &Api::postReset},
        {Method::Get, "/api/settings/timers", Wrapper::Get, &Api::getTimers},
        {Method::Post, "/api/settings/timers", Wrapper::Post, &Api::postTimers},
        {Method::Get, "/api/settings/doser", Wrapper::Get, &Api::getDoser},
        {Method::Post, "/api/settings/doser", Wrapper::Post, &Api::postDoser},
        {Method::Get, "/api/settings/doser_calibration", Wrapper::Get, &Api::getDoserCalibration},
        {Method::Post, "/api/settings/doser_calibration", Wrapper::Post,
         &Api::postDoserCalibration},
        {Method::Get, "/api/network/status", Wrapper::Get, &Api::getNetworkStatus},
        {Method::Get, "/api/network/scan", Wrapper::Get, &Api::getNetworkScan},
        {Method::Get, "/api/network/mode", Wrapper::Get, &Api::getNetworkMode},
        {Method::Post, "/api/network/mode", Wrapper::Post, &Api::postNetworkMode},
        {Method::Get, "/api/network/tor", Wrapper::Get, &Api::getTor},
        {Method::Post, "/api/network/tor/settings", Wrapper::Post, &Api::postTorSettings},
        {Method::Get, "/api/network/tor/settings", Wrapper::Get, &Api::getTorSettings},
        {Method::Post, "/api/network/tor/clear", Wrapper::Post, &Api::postTorClear},
        {Method::Post, "/api/network/telegram", Wrapper::Post, &Api::postTelegram},
        {Method::Get, "/api/network/telegram", Wrapper::Get, &Api::getTelegram},
        {Method::Post, "/api/messages", Wrapper::Post, &Api::postMessages},
        {Method::Get, "/api/messages", Wrapper::Get, &Api::getMessages},
        {Method::Get, "/api/info", Wrapper::NoAuthPost, &Api::getInfo},
        {Method::Get, "/api/data", Wrapper::Get, &Api::getData},
        {Method::Post, "/api/programming/mode", Wrapper::Post, &Api::postProgrammingMode},
        {Method::Post, "/api/programming/channel", Wrapper::Post, &Api::postProgrammingChannel},
        {Method::Get, "/api/version", Wrapper::Get, &Api::getVersion},
        {Method::Get, "/api/version/update", Wrapper::Get, &Api::getVersionUpdate},
        {Method::Post, UPLOAD_PATH, Wrapper::Multipart, nullptr, &Api::postVersionUpdate},
        {Method::Get, "/api/devices", Wrapper::Get, &Api::getDevices},
        {Method::Post, "/api/devices", Wrapper::Post, &Api::postDevices},
        {Method::Get, "/api/devices/discovery", Wrapper::Get, &Api::getDiscovery},
        {Method::Post, "/api/devices/discovery", Wrapper::Post, &Api::postDiscovery},
        {Method::Post, "/api/calibration/ph4", Wrapper::Post, &Api::postCalibrationPh4},
        {Method::Post, "/api/calibration/ph7", Wrapper::Post, &Api::postCalibrationPh7},
        {Method::Post, "/api/calibration/ec14", Wrapper::Post, &Api::postCalibrationEc14},
        {Method::Post, "/api/test/lights", Wrapper::Post, &Api::postTestLights},
        {Method::Post, "/api/test/fan", Wrapper::Post, &Api::postTestFan},
        {Method::Post, "/api/test/pump", Wrapper::Post, &Api::postTestPump},
        {Method::Get, "/api/log", Wrapper::Get, &Api::getLog},
        // The archive holds the diary, the messages, chat ids and addresses: private.
        {Method::Get, "/api/export", Wrapper::Get, &Api::getExport},
        {Method::Get, "/api/time", Wrapper::Get, &Api::getTime},
        {Method::Post, "/api/time", Wrapper::Post, &Api::postTime},
        {Method::Get, "/api/diary", Wrapper::Get, &Api::getDiary},
        {Method::Post, "/api/diary/message", Wrapper::Post, &Api::postDiaryMessage},
        {Method::Post, "/api/diary/delete", Wrapper::Post, &Api::postDiaryDelete},
        {Method::Post, "/api/diary/clear", Wrapper::Post, &Api::postDiaryClear},
        {Method::Get, "/api/status/link", Wrapper::Get, &Api::getStatusLink},
        {Method::Post, "/api/status/errors/dismiss", Wrapper::Post, &Api::postSensorErrorDismiss},
        // Last: a test that calls every route in order with one token keeps it valid to the end.
        {Method::Post, "/api/auth/logout", Wrapper::Post, &Api::postLogout},
    };
    return table;
}

Api::Api(Settings& settings, VeltranoController& controller, Datastorage& datastorage,
         System& system, NetworkManager& network, MailService& mailService,
         MessageService& messageService, Diary& diary)
    : Api(settings, controller, datastorage, system, network, mailService, messageService, diary,
          Options()) {}

Api::Api(Settings& settings, VeltranoController& controller, Datastorage& datastorage,
         System& system, NetworkManager& network, MailService& mailService,
         MessageService& messageService, Diary& diary, Options options)
    : settings(settings),
      controller(controller),
      datastorage(datastorage),
      system(system),
      network(network),
      mailService(mailService),
      messageService(messageService),
      diary(diary),
      options(std::move(options)),
      authenticator(settings, this->options.clock),
      upload({[&system] { return system.isUpdating(); },
              [&system](const std::string& image) { return system.update(image); }}) {
    running = true;
    worker = std::thread([this] { watchActivity(); });
}

Api::Api(Settings& settings, VeltranoController& controller, Datastorage& datastorage,
         System& system, NetworkManager& network, MailService& mailService,
         MessageService& messageService, Diary& diary, TelegramBot& telegram, Options options)
    : Api(settings, controller, datastorage, system, network, mailService, messageService, diary,
          std::move(options)) {
    this->telegram = &telegram;
}

Api::~Api() {
    {
        std::lock_guard<std::mutex> guard(wakeLock);
        running = false;
    }
    wake.notify_all();
    if (worker.joinable())
        worker.join();
    std::cout << "joined api worker" << std::endl;
}

void Api::init(httplib::Server& server) {
    server.Options(".*", &Api::preflight);
    for (const Route& route : routeTable()) {
        switch (route.wrapper) {
            case Wrapper::NoAuthGet:
            case Wrapper::NoAuthPost:
                // The two NoAuth wrappers are one; the method decides where the route goes.
                if (route.method == Method::Get)
                    server.Get(route.path, getInterceptorNoAuth(route.handler));
                else
                    server.Post(route.path, postInterceptorNoAuth(route.handler));
                break;
            case Wrapper::Get:
                server.Get(route.path, getInterceptor(route.handler));
                break;
            case Wrapper::Post:
                server.Post(route.path, postInterceptor(route.handler));
                break;
            case Wrapper::Multipart:
                server.Post(route.path, postInterceptorMultipart(route.multipartHandler));
                break;
        }
    }
}

bool Api::needsToken(const std::string& method, const std::string& path) {
    // The server answers HEAD with the GET route.
    const bool get = method == "GET" || method == "HEAD";
    if (!get && method != "POST")
        return false;
    if (path == WEBCAM_PATH)
        return get;
    const Method wanted = get ? Method::Get : Method::Post;
    return std::any_of(routeTable().begin(), routeTable().end(), [&](const Route& route) {
        return route.method == wanted && path == route.path &&
               route.wrapper != Wrapper::NoAuthGet && route.wrapper != Wrapper::NoAuthPost;
    });
}

void Api::preflight(const httplib::Request&, httplib::Response& response) {
    response.set_header("Access-Control-Allow-Origin", "*");
    response.set_header("Access-Control-Allow-Credentials", "true");
    response.set_header("Access-Control-Allow-Methods", "GET,HEAD,OPTIONS,POST,PUT");
    response.set_header("Access-Control-Allow-Headers",
                        "Access-Control-Allow-Headers, Origin,Accept, X-Requested-With, "
                        "Content-Type, Access-Control-Request-Method, "
                        "Access-Control-Request-Headers, X-Access-Token");
}

void Api::guarded(httplib::Response& response, const std::function<void()>& body) {
    try {
        body();
    } catch (const BodyTooDeep& refused) {
        // A short line: the body itself may be megabytes of brackets.
        std::cout << "REFUSED REQUEST BODY: " << refused.what() << std::endl;
        response.status = 400;
        answerJson(response, {{"error", refused.what()}});
    } catch (const SaveFailed& failure) {
        // The grower must know the change is not kept: the page shows the reason by the form.
        std::cout << "SAVE FAILED DURING REQUEST: " << failure.what() << std::endl;
        response.status = 500;
        answerJson(response, {{"error", failure.what()}});
    } catch (...) {
        std::cout << "EXCEPTION DURING REQUEST:" << std::endl
                  << boost::current_exception_diagnostic_information(true) << std::endl;
        response.status = 500;
    }
}

httplib::Server::Handler Api::getInterceptorNoAuth(Handler handler) {
    return [this, handler](const httplib::Request& request, httplib::Response& response) {
        // Outside the guard, as the login check of the other wrappers.
        if (!admitOrigin(request, response))
            return;
        response.set_header("Access-Control-Allow-Origin", "*");
        handleGated(handler, request, response);
        noteAnswerSize(response);
    };
}

httplib::Server::Handler Api::postInterceptorNoAuth(Handler handler) {
    return getInterceptorNoAuth(handler);
}

httplib::Server::Handler Api::getInterceptor(Handler handler) {
    return [this, handler](const httplib::Request& request, httplib::Response& response) {
        // Outside the guard: a failing check is the server's 500, not a handler's.
        if (!authorize(request, response))
            return;
        response.set_header("Access-Control-Allow-Origin", "*");
        noteAuthenticatedGet();
        guarded(response, [&] { (this->*handler)(request, response); });
        noteAnswerSize(response);
    };
}

httplib::Server::Handler Api::postInterceptor(Handler handler) {
    return [this, handler](const httplib::Request& request, httplib::Response& response) {
        if (!authorize(request, response))
            return;
        response.set_header("Access-Control-Allow-Origin", "*");
        handleGated(handler, request, response);
    };
}

void Api::handleGated(Handler handler, const httplib::Request& request,
                      httplib::Response& response) {
    const auto pass = largeBodies.enter(request.body.size());
    if (!pass) {
        response.set_header("Retry-After", std::to_string(BUSY_RETRY_SECONDS));
        answerError(response, 503, "The box is busy with other large requests; try again");
        return;
    }
    guarded(response, [&] { (this->*handler)(request, response); });
}

httplib::Server::HandlerWithContentReader Api::postInterceptorMultipart(MultipartHandler handler) {
    return [this, handler](const httplib::Request& request, httplib::Response& response,
                           const httplib::ContentReader& reader) {
        if (!authorize(request, response))
            return;
        response.set_header("Access-Control-Allow-Origin", "*");
        guarded(response, [&] { (this->*handler)(request, response, reader); });
    };
}

void Api::noteAnswerSize(const httplib::Response& response) {
    // An answer sent from a shared text has no body of its own, only a length.
    if (std::max(response.body.size(), response.content_length_) >= LARGE_ANSWER_BYTES)
        largeAnswerServed = true;
}

void Api::noteAuthenticatedGet() {
    lastGetTime =
        std::chrono::duration_cast<std::chrono::nanoseconds>(options.clock().time_since_epoch())
            .count();
}

bool Api::clientActive() const {
    const auto windowStart = options.clock() - options.activityWindow;
    const int64_t start =
        std::chrono::duration_cast<std::chrono::nanoseconds>(windowStart.time_since_epoch())
            .count();
    return lastGetTime.load() > start;
}

// What building a large answer took from the heap (the list copies, the text as it grew) is
// free again once the answer is out, but the allocator keeps it for the next request; a box
// that served one long diary would hold that memory for good.
void Api::giveMemoryBack() {
#ifdef __GLIBC__
    malloc_trim(0);
#endif
}

void Api::watchActivity() {
    bool wasActive = false;
    std::unique_lock<std::mutex> guard(wakeLock);
    while (running) {
        const bool active = clientActive();
        if (active != wasActive) {
            guard.unlock();
            if (active)
                controller.setIndicator(CLIENT_ACTIVE_INDICATOR);
            else
                controller.clearIndicator(CLIENT_ACTIVE_INDICATOR);
            guard.lock();
        }
        wasActive = active;
        if (largeAnswerServed.exchange(false)) {
            guard.unlock();
            giveMemoryBack();
            guard.lock();
        }
        // A spurious wake-up goes on waiting for the rest of the period.
        wake.wait_for(guard, options.watchPeriod, [this] { return !running; });
    }
}

}  // namespace vt
