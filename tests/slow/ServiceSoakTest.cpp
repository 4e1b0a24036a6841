// The service under a steady load: board-sim reports its status as often as it can, and five
// clients send 50 requests a second across the GET routes and a few POSTs that change nothing
// lasting. No request fails, and after a warm-up the service's resident memory grows by less
// than 1 MB while its threads and open descriptors do not grow at all.
//
// VT_SOAK_SECONDS sets the loaded time (default 120, of which the first quarter, at most 30 s,
// is the warm-up); scripts/soak runs it for longer.

#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "api/Api.h"
#include "support/LinkedService.h"
#include "support/ProcessFigures.h"
#include "support/RawHttp.h"

namespace vt {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int REQUESTS_PER_SECOND = 50;
constexpr int CLIENTS = 5;
constexpr long RSS_GROWTH_LIMIT_KIB = 1000;  // about 1 MB
constexpr auto SAMPLE_PERIOD = 2s;
// A costly request (a diagnostics archive, a Wi-Fi scan) goes out once in this many rounds.
constexpr size_t COSTLY_EVERY = 10;

std::chrono::seconds soakDuration() {
    const char* text = std::getenv("VT_SOAK_SECONDS");
    const long seconds = text ? std::atol(text) : 0;
    return std::chrono::seconds(seconds > 0 ? seconds : 120);
}

struct Request {
    bool post;
    std::string path;
    std::string body;
    bool costly = false;
};

std::vector<Request> requestRound() {
    const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    const std::string hourAroundNow = "/api/data?from=" + std::to_string(now - 3600000) +
                                      "&to=" + std::to_string(now + 3600000) + "&interval=1";
    std::vector<Request> round;
    for (const Api::Route& route : Api::routeTable()) {
        if (route.method != Api::Method::Get)
            continue;
        const std::string path = route.path;
        if (path == "/api/data")
            round.push_back({false, hourAroundNow, ""});
        else
            round.push_back(
                {false, path, "", path == "/api/export" || path == "/api/network/scan"});
    }
    round.push_back({false, "/webcam", ""});
    round.push_back({false, "/", ""});
    round.push_back({true, "/api/test/lights", R"({"pwm": 40})"});
    round.push_back({true, "/api/test/fan", R"({"pwm": 30})"});
    round.push_back({true, "/api/devices/discovery", R"({"enable": false})"});
    return round;
}

// CLIENTS threads, each on its own keep-alive connection, sending the rounds' requests in turn
// on a fixed schedule of REQUESTS_PER_SECOND in all.
class SteadyLoad {
public:
    SteadyLoad(const test::LinkedService& service, std::chrono::seconds duration)
        : round(requestRound()) {
        const auto start = Clock::now();
        const auto end = start + duration;
        for (int client = 0; client < CLIENTS; ++client)
            threads.emplace_back([this, &service, start, end, client] {
                run(service, start + client * period(), end);
            });
    }
    ~SteadyLoad() { join(); }

    void join() {
        for (std::thread& thread : threads) {
            if (thread.joinable())
                thread.join();
        }
    }

    size_t sent() const { return requests; }
    size_t failed() const { return errors; }
    std::vector<std::string> firstErrors() const {
        std::lock_guard<std::mutex> guard(errorLock);
        return errorTexts;
    }

private:
    static Clock::duration period() {
        return std::chrono::duration_cast<Clock::duration>(1s) / REQUESTS_PER_SECOND;
    }

    void run(const test::LinkedService& service, Clock::time_point next, Clock::time_point end) {
        std::unique_ptr<httplib::Client> client = service.client();
        client->set_keep_alive(true);
        client->set_read_timeout(10, 0);
        for (; next < end; next += CLIENTS * period()) {
            std::this_thread::sleep_until(next);
            const Request& request = pick();
            auto answer = request.post
                              ? client->Post(request.path.c_str(), request.body, "application/json")
                              : client->Get(request.path.c_str());
            ++requests;
            if (!answer || answer->status >= 400)
                record(request, answer ? std::to_string(answer->status)
                                       : httplib::to_string(answer.error()));
        }
    }

    const Request& pick() {
        while (true) {
            const size_t number = picked++;
            const Request& request = round[number % round.size()];
            if (!request.costly || (number / round.size()) % COSTLY_EVERY == 0)
                return request;
        }
    }

    void record(const Request& request, const std::string& what) {
        ++errors;
        std::lock_guard<std::mutex> guard(errorLock);
        if (errorTexts.size() < 20)
            errorTexts.push_back((request.post ? "POST " : "GET ") + request.path + ": " + what);
    }

    const std::vector<Request> round;
    std::atomic<size_t> picked{0};
    std::atomic<size_t> requests{0};
    std::atomic<size_t> errors{0};
    mutable std::mutex errorLock;
    std::vector<std::string> errorTexts;  // guarded by errorLock
    std::vector<std::thread> threads;
};

struct Figures {
    long residentKiB;
    size_t threads;
    size_t descriptors;
    std::vector<std::string> descriptorTargets;  // what each descriptor points at, for a failure
};

std::vector<std::string> descriptorTargets(pid_t pid) {
    std::vector<std::string> targets;
    std::error_code failed;
    for (std::filesystem::directory_iterator entry("/proc/" + std::to_string(pid) + "/fd", failed),
         end;
         !failed && entry != end; entry.increment(failed)) {
        std::error_code unreadable;
        targets.push_back(entry->path().filename().string() + " -> " +
                          std::filesystem::read_symlink(entry->path(), unreadable).string());
    }
    std::sort(targets.begin(), targets.end());
    return targets;
}

std::string joined(const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& line : lines)
        text += line + "\n";
    return text;
}

// The service's figures once the clients have closed their connections and the service has
// closed its side of them, so that no connection in flight is counted. Threads are the fewest
// of twenty looks over two seconds. Descriptors are those that every look found pointing at the
// same thing: a component's periodic job opens a new pipe or file each time (the network check
// reads two tools every second, and on a loaded machine one of them is nearly always running),
// while a leaked descriptor stays, with the same target, in every look.
Figures settledFigures(test::LinkedService& service) {
    const int port = service.sandbox().httpPort();
    EXPECT_TRUE(
        test::waitUntil([&] { return test::serverConnections(port) == 0; }, test::PATIENT_WAIT_MS))
        << test::serverConnections(port) << " connections still open";
    const pid_t pid = service.service().pid();
    Figures fewest{0, test::threadCount(pid), 0, descriptorTargets(pid)};
    for (int look = 1; look < 20; ++look) {
        std::this_thread::sleep_for(100ms);
        fewest.threads = std::min(fewest.threads, test::threadCount(pid));
        const std::vector<std::string> now = descriptorTargets(pid);
        std::vector<std::string> inBoth;
        std::set_intersection(fewest.descriptorTargets.begin(), fewest.descriptorTargets.end(),
                              now.begin(), now.end(), std::back_inserter(inBoth));
        fewest.descriptorTargets = std::move(inBoth);
    }
    fewest.descriptors = fewest.descriptorTargets.size();
    fewest.residentKiB = test::residentKiB(pid);
    return fewest;
}

// The HTTP server starts a worker whenever a connection finds none idle, and keeps it. Under this
// load a client's next connection may come while the worker of its last one is still closing,
// so the pool may need up to two workers per client: it is grown to that before the baseline,
// before the warm-up, so that a thread more at the end is one the service should not have. Each
// connection asks once and then stays silent, so it holds a worker until the server's
// keep-alive timeout closes it.
void growHttpWorkers(int port) {
    std::vector<int> held;
    for (int i = 0; i < 2 * CLIENTS; ++i)
        held.push_back(
            test::holdConnection(port, "GET /api/status HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    for (int socket : held) {
        ASSERT_GE(socket, 0);
        timeval timeout{10, 0};
        ::setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
        char buffer[4096];
        ssize_t got = 0;
        while ((got = ::recv(socket, buffer, sizeof buffer, 0)) > 0) {
        }
        EXPECT_EQ(got, 0) << "the server did not close a silent connection";
        ::close(socket);
    }
}

TEST(ServiceSoak, SteadyLoadLeavesMemoryThreadsAndDescriptorsFlat) {
    const std::chrono::seconds duration = soakDuration();
    const std::chrono::seconds warmUp = std::min<std::chrono::seconds>(30s, duration / 4);
    // The board reports at the shortest interval board-sim takes, on its fast line.
    test::LinkedService service({"--status-interval", "10"});
    const pid_t pid = service.service().pid();

    size_t requests = 0;
    size_t errors = 0;
    std::vector<std::string> errorTexts;
    auto tally = [&](const SteadyLoad& load) {
        requests += load.sent();
        errors += load.failed();
        for (const std::string& text : load.firstErrors())
            errorTexts.push_back(text);
    };
    growHttpWorkers(service.sandbox().httpPort());
    {
        SteadyLoad load(service, warmUp);
        load.join();
        tally(load);
    }
    const Figures baseline = settledFigures(service);
    long peakKiB = baseline.residentKiB;
    std::string minutes;  // the resident memory at each full minute under load, for the trend
    {
        SteadyLoad load(service, duration - warmUp);
        const auto start = Clock::now();
        const auto end = start + (duration - warmUp);
        auto nextMinute = start + 1min;
        while (Clock::now() < end && service.service().running()) {
            std::this_thread::sleep_for(
                std::min<Clock::duration>(SAMPLE_PERIOD, end - Clock::now()));
            const long sample = test::residentKiB(pid);
            peakKiB = std::max(peakKiB, sample);
            if (Clock::now() >= nextMinute) {
                minutes += " " + std::to_string(sample);
                nextMinute += 1min;
            }
        }
        load.join();
        tally(load);
    }
    ASSERT_TRUE(service.service().running()) << service.service().output();
    const Figures final = settledFigures(service);
    peakKiB = std::max(peakKiB, final.residentKiB);

    std::cout << "soak: " << duration.count() << " s (warm-up " << warmUp.count() << " s), "
              << requests << " requests, " << errors << " errors; RSS baseline "
              << baseline.residentKiB << " KiB, end " << final.residentKiB << " KiB, max "
              << peakKiB << " KiB; threads " << baseline.threads << " -> " << final.threads
              << "; fds " << baseline.descriptors << " -> " << final.descriptors << std::endl;
    std::cout << "soak: RSS (KiB) at each minute after the warm-up:" << minutes << std::endl;
    for (const std::string& text : errorTexts)
        std::cout << "error: " << text << std::endl;

    EXPECT_EQ(errors, 0u);
    EXPECT_GE(requests, size_t(duration.count() * REQUESTS_PER_SECOND * 9 / 10));
    ASSERT_GT(baseline.residentKiB, 0);
    if (test::RESIDENT_MEMORY_IS_THE_PROGRAMS) {
        EXPECT_LT(final.residentKiB - baseline.residentKiB, RSS_GROWTH_LIMIT_KIB);
    }
    EXPECT_LE(final.threads, baseline.threads);
    EXPECT_LE(final.descriptors, baseline.descriptors)
        << "after the warm-up:\n"
        << joined(baseline.descriptorTargets) << "at the end:\n"
        << joined(final.descriptorTargets);
}

}  // namespace
}  // namespace vt
