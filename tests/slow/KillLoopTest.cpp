// The service killed with SIGKILL at random moments while it saves settings, messages, the
// event log, the diary and the sensor history, round after round on the same files: every file
// it keeps stays whole and holds an old or a new state, and the settings never fall back to
// their defaults. VT_KILL_ROUNDS sets the number of rounds (100 by default), VT_KILL_SEED the
// seed of the kill moments (a fresh one, printed, by default); scripts/kill-loop runs 1000.

#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/BoardSimClient.h"
#include "support/DataFolderCheck.h"
#include "support/ProcessTree.h"
#include "support/Sandbox.h"
#include "support/ServiceProcess.h"

namespace vt::test {
namespace {

using json = nlohmann::json;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

const char* const MARKER = "kill-loop marker";
// The board message that raises "warn_co2_low" (and logs a line).
const char* const CO2_LOW_MESSAGE = "messages 0x10";
// Kill moments are drawn from the start of the service up to this, so they fall into the
// start-up's save as well as into the saves of the posts that follow.
constexpr int LONGEST_RUN_MS = 3000;
// How a round chooses its kill moment. Most of a running service's time goes into the settings'
// one-second saves; the diary and message writes last a millisecond, and the sensor history and
// the event log are written by the orderly shutdown, so some rounds aim at those.
enum class KillAim {
    Anytime,   // a moment drawn up to LONGEST_RUN_MS after the start
    Shutdown,  // SIGTERM, then a moment drawn up to LONGEST_SHUTDOWN_MS into the shutdown
    QuickSave  // a moment drawn up to LONGEST_QUICK_SAVE_US after a diary or message post goes out
};
// The shutdown takes one to two seconds, most of it the settings' final save.
constexpr int LONGEST_SHUTDOWN_MS = 1800;
constexpr int LONGEST_QUICK_SAVE_US = 1500;
// A long run says how far it got this often.
constexpr int PROGRESS_EVERY = 100;

KillAim drawAim(std::mt19937_64& dice) {
    switch (dice() % 4) {
        case 0:
            return KillAim::Shutdown;
        case 1:
            return KillAim::QuickSave;
        default:
            return KillAim::Anytime;
    }
}

uint64_t environmentNumber(const char* name, uint64_t fallback) {
    const char* text = std::getenv(name);
    return text != nullptr && *text != '\0' ? std::stoull(text) : fallback;
}

uint64_t defaultCo2() {
    return json::parse(readFile(std::string(VT_SOURCE_DIR) +
                                "/res/settings.default.json"))["climate"]["co2"]
        .get<uint64_t>();
}

// climate.co2 of a saved settings file, or `fallback` when it has none.
uint64_t savedCo2(const FolderContent& folder, const std::string& name, uint64_t fallback) {
    const auto file = folder.find(name);
    if (file == folder.end())
        return fallback;
    const json document = json::parse(file->second, nullptr, false);
    const json::json_pointer co2("/climate/co2");
    return document.contains(co2) && document[co2].is_number_unsigned()
               ? document[co2].get<uint64_t>()
               : fallback;
}

// What the writer posted in one round and what the service answered.
struct Posts {
    std::mutex lock;
    bool markerAccepted = false;
    std::optional<uint64_t> co2Accepted;
    std::optional<uint64_t> co2InFlight;
    std::set<uint64_t> co2Posted;
    std::set<std::string> notesPosted;
    std::set<std::string> notesAccepted;
};

// Posts settings changes, diary notes and message changes to the service in a loop until the
// service dies or it is told to stop: every post that changes something is a save.
class SaveWriter {
public:
    SaveWriter(const ServiceSandbox& box, BoardSimClient& board, int round, uint64_t& nextCo2,
               bool setMarker)
        : port(box.httpPort()),
          board(board),
          round(round),
          nextCo2(nextCo2),
          setMarker(setMarker),
          worker([this] { write(); }) {}

    ~SaveWriter() { stop(); }

    // Returns once the writer has left its loop; its posts stay readable.
    void stop() {
        stopping = true;
        if (worker.joinable())
            worker.join();
    }

    Posts& posts() { return made; }

    // Waits until the writer is about to send a post whose save is a quick one (a diary note or
    // a message deletion); false when none goes out within `timeout`.
    bool waitForQuickPost(std::chrono::milliseconds timeout) {
        std::unique_lock<std::mutex> lock(quickLock);
        return quickPosted.wait_for(lock, timeout, [this] { return quickPosts > 0; });
    }

private:
    void announceQuickPost() {
        {
            std::lock_guard<std::mutex> guard(quickLock);
            ++quickPosts;
        }
        quickPosted.notify_all();
    }

    bool ok(const httplib::Result& result) { return result && result->status == 200; }

    httplib::Result post(httplib::Client& client, const char* path, const json& body) {
        return client.Post(path, body.dump(), "application/json");
    }

    void write() {
        httplib::Client client("127.0.0.1", port);
        client.set_connection_timeout(0, 200000);
        client.set_read_timeout(10, 0);
        while (!stopping && !ok(client.Get("/api/time")))
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        if (setMarker && !postMarker(client))
            return;
        auto climate = client.Get("/api/settings/climate");
        if (!ok(climate))
            return;
        json body = json::parse(climate->body);
        for (int note = 0; !stopping; ++note) {
            if (!postCo2(client, body) || !postNote(client, note) || !changeMessages(client))
                return;
        }
    }

    bool postMarker(httplib::Client& client) {
        auto system = client.Get("/api/settings/system");
        if (!ok(system))
            return false;
        json body = json::parse(system->body);
        body["name"] = MARKER;
        if (!ok(post(client, "/api/settings/system", body)))
            return false;
        std::lock_guard<std::mutex> guard(made.lock);
        made.markerAccepted = true;
        return true;
    }

    bool postCo2(httplib::Client& client, json& body) {
        const uint64_t co2 = nextCo2++;
        body["co2"] = co2;
        {
            std::lock_guard<std::mutex> guard(made.lock);
            made.co2InFlight = co2;
            made.co2Posted.insert(co2);
        }
        if (!ok(post(client, "/api/settings/climate", body)))
            return false;
        std::lock_guard<std::mutex> guard(made.lock);
        made.co2Accepted = co2;
        made.co2InFlight.reset();
        return true;
    }

    bool postNote(httplib::Client& client, int number) {
        const std::string note =
            "kill-loop round " + std::to_string(round) + " note " + std::to_string(number);
        {
            std::lock_guard<std::mutex> guard(made.lock);
            made.notesPosted.insert(note);
        }
        announceQuickPost();
        if (!ok(post(client, "/api/diary/message", json{{"message", note}})))
            return false;
        std::lock_guard<std::mutex> guard(made.lock);
        made.notesAccepted.insert(note);
        return true;
    }

    // Deletes the CO2 message when it is listed, else has the board raise it: either way the
    // message file is written.
    bool changeMessages(httplib::Client& client) {
        auto listed = client.Get("/api/messages");
        if (!ok(listed))
            return false;
        for (const json& message : json::parse(listed->body)) {
            if (message["lang_ref"] == "warn_co2_low") {
                announceQuickPost();
                return ok(post(client, "/api/messages", json{{"id", message["id"]}}));
            }
        }
        try {
            board.command(CO2_LOW_MESSAGE);
        } catch (const std::exception&) {
            return false;
        }
        return true;
    }

    int port;
    BoardSimClient& board;
    int round;
    uint64_t& nextCo2;
    bool setMarker;
    std::atomic<bool> stopping{false};
    std::mutex quickLock;
    std::condition_variable quickPosted;
    int quickPosts = 0;
    Posts made;
    std::thread worker;
};

// Console lines that tell of a file the service could not read back after a kill.
std::vector<std::string> loadWarnings(const std::string& output, const FolderContent& before) {
    struct Warning {
        const char* file;
        const char* line;
    };
    const Warning warnings[] = {
        {"settings.local.json", "WARNING: Failed to load settings from harddrive."},
        {"settings.local.json", "TYPE MISMATCH:"},
        {"messages.json", "WARNING: Failed to load messages from harddrive."},
        {"log.json", "WARNING: Failed to load log from harddrive."},
    };
    std::vector<std::string> found;
    for (const Warning& warning : warnings) {
        if (before.count(warning.file) != 0 && output.find(warning.line) != std::string::npos)
            found.push_back(std::string("the service printed \"") + warning.line + "\"");
    }
    return found;
}

// What a failed round leaves to find its cause by: the service's console and the record files
// as they were before and after the round.
void printRoundEvidence(const std::string& output, const FolderContent& before,
                        const FolderContent& after) {
    constexpr size_t SHOWN = 4000;
    const auto shown = [](const std::string& text) {
        return text.size() <= SHOWN ? text : text.substr(0, SHOWN) + "...";
    };
    // The settings the service prints at its start would hide the rest.
    std::string console;
    std::istringstream lines(output);
    bool inSettings = false;
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("SETTINGS:", 0) == 0)
            inSettings = true;
        else if (!inSettings)
            console += line + "\n";
        else if (line == "}")
            inSettings = false;
    }
    std::cout << "  console of the round, without its settings:\n" << shown(console) << std::endl;
    for (const char* name : {"messages.json", "log.json"}) {
        for (const auto& [when, folder] : {std::pair{"before", &before}, {"after", &after}}) {
            const auto file = folder->find(name);
            std::cout << "  " << name << " " << when << ": "
                      << (file == folder->end() ? std::string("(none)") : shown(file->second))
                      << std::endl;
        }
    }
}

// The temporary files of saves in the data folder, each with its modification time.
std::map<std::string, fs::file_time_type> temporaryFiles(const std::string& dataDir) {
    std::map<std::string, fs::file_time_type> found;
    std::error_code error;
    for (fs::recursive_directory_iterator it(dataDir, error), end; !error && it != end;
         it.increment(error)) {
        if (it->path().extension() == ".tmp")
            found[it->path().string()] = it->last_write_time(error);
    }
    return found;
}

// Whether the (frozen) process holds a file of the data folder open.
bool holdsDataFileOpen(pid_t pid, const std::string& dataDir) {
    std::error_code error;
    for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", error), end;
         !error && it != end; it.increment(error)) {
        const fs::path target = fs::read_symlink(it->path(), error);
        if (!error && target.string().rfind(dataDir + "/", 0) == 0 &&
            !fs::is_directory(target, error))
            return true;
    }
    return false;
}

struct Figures {
    int rounds = 0;
    int kills = 0;
    int killsWithTemporaryFile = 0;
    std::map<std::string, int> killsBySavedFile;
    int killsWithFileOpen = 0;
    int killsWithCommandRunning = 0;
    int killsInsideSave = 0;
    int killsDuringShutdown = 0;
    int orderlyStops = 0;
    int failures = 0;
};

TEST(KillLoop, ServiceFilesStayWholeWhenKilledAtRandomMoments) {
    const int rounds = static_cast<int>(environmentNumber("VT_KILL_ROUNDS", 100));
    const uint64_t seed = environmentNumber("VT_KILL_SEED", std::random_device{}());
    std::cout << "kill loop: " << rounds << " rounds, seed " << seed << " (VT_KILL_SEED=" << seed
              << " repeats the kill moments)" << std::endl;
    std::mt19937_64 dice(seed);
    becomeSubreaper();

    ServiceSandbox box;
    BoardSimClient board(box.root());
    const std::string dataDir = box.path("/data");
    DataFolderCheck checker;
    Figures figures;
    uint64_t nextCo2 = 1000;
    const uint64_t co2Default = defaultCo2();
    const auto started = Clock::now();

    for (int round = 0; round < rounds; ++round) {
        const FolderContent before = readFolder(dataDir);
        const uint64_t localBefore = savedCo2(before, "settings.local.json", co2Default);
        const uint64_t backupBefore = savedCo2(before, "settings.local.json.bak", co2Default);
        // A save's temporary file that a kill left behind stays until the next save of that file:
        // only one written during the round tells of a save in progress.
        const auto temporaryBefore = temporaryFiles(dataDir);
        ChildProcess& service = box.start();
        const pid_t pid = service.pid();
        std::optional<SaveWriter> writer;
        writer.emplace(box, board, round, nextCo2, round == 0);
        if (round == 0) {
            // The marker goes in before the first kill: from then on it must never be lost.
            ASSERT_TRUE(box.waitWhileServing(
                [&] {
                    std::lock_guard<std::mutex> guard(writer->posts().lock);
                    return writer->posts().markerAccepted;
                },
                60000))
                << service.output();
        }
        // The kill moment is the point of the test: a drawn delay, not a wait for a state.
        const KillAim aim = drawAim(dice);
        if (aim == KillAim::QuickSave &&
            writer->waitForQuickPost(std::chrono::milliseconds(LONGEST_RUN_MS * 3))) {
            std::this_thread::sleep_for(std::chrono::microseconds(
                std::uniform_int_distribution<int>(0, LONGEST_QUICK_SAVE_US)(dice)));
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(
                std::uniform_int_distribution<int>(0, LONGEST_RUN_MS)(dice)));
        }
        if (aim == KillAim::Shutdown) {
            service.signal(SIGTERM);
            std::this_thread::sleep_for(std::chrono::milliseconds(
                std::uniform_int_distribution<int>(0, LONGEST_SHUTDOWN_MS)(dice)));
        }
        if (service.running()) {
            const std::vector<pid_t> commands = freezeTree(pid);
            const auto temporaryNow = temporaryFiles(dataDir);
            bool temporary = false;
            for (const auto& [name, written] : temporaryNow) {
                const auto earlier = temporaryBefore.find(name);
                if (earlier == temporaryBefore.end() || earlier->second != written) {
                    temporary = true;
                    ++figures.killsBySavedFile[fs::path(name).filename().string()];
                }
            }
            const bool fileOpen = holdsDataFileOpen(pid, dataDir);
            killFrozenTree(pid, commands);
            ++figures.kills;
            figures.killsDuringShutdown += aim == KillAim::Shutdown ? 1 : 0;
            figures.killsWithTemporaryFile += temporary ? 1 : 0;
            figures.killsWithFileOpen += fileOpen ? 1 : 0;
            figures.killsWithCommandRunning += commands.empty() ? 0 : 1;
            figures.killsInsideSave += temporary || fileOpen || !commands.empty() ? 1 : 0;
        } else {
            ++figures.orderlyStops;
        }

        ASSERT_NE(service.waitExit(), -1) << "the service did not end";
        writer->stop();

        const FolderContent after = readFolder(dataDir);
        RoundExpectation expected;
        {
            Posts& posts = writer->posts();
            std::lock_guard<std::mutex> guard(posts.lock);
            expected.marker = MARKER;
            expected.localCo2 = {posts.co2Accepted.value_or(localBefore)};
            if (posts.co2InFlight)
                expected.localCo2.insert(*posts.co2InFlight);
            expected.backupCo2 = posts.co2Posted;
            expected.backupCo2.insert({localBefore, backupBefore});
            expected.acceptedNotes = posts.notesAccepted;
            expected.postedNotes = posts.notesPosted;
        }
        std::vector<std::string> faults = checker.check(before, after, expected);
        for (const std::string& warning : loadWarnings(service.output(), before))
            faults.push_back(warning);
        if (!faults.empty()) {
            ++figures.failures;
            std::cout << "round " << round << " (seed " << seed << "):" << std::endl;
            for (const std::string& fault : faults)
                std::cout << "  " << fault << std::endl;
            printRoundEvidence(service.output(), before, after);
        }
        ++figures.rounds;
        if (figures.rounds % PROGRESS_EVERY == 0) {
            std::cout << "round " << figures.rounds << " of " << rounds << ": " << figures.failures
                      << " failures" << std::endl;
        }
    }

    const auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - started).count();
    std::cout << "kill loop figures (seed " << seed << ", " << seconds << " s):\n"
              << "  rounds:                         " << figures.rounds << "\n"
              << "  kills:                          " << figures.kills << "\n"
              << "  kills inside a save:            " << figures.killsInsideSave << "\n"
              << "    with a new temporary file:    " << figures.killsWithTemporaryFile << "\n";
    for (const auto& [name, count] : figures.killsBySavedFile)
        std::cout << "      " << name << ": " << count << "\n";
    std::cout << "    with a data file open:        " << figures.killsWithFileOpen << "\n"
              << "    with a command running:       " << figures.killsWithCommandRunning << "\n"
              << "  kills during the shutdown:      " << figures.killsDuringShutdown << "\n"
              << "  orderly stops (no kill landed): " << figures.orderlyStops << "\n"
              << "  files checked:                  " << checker.filesChecked() << "\n";
    for (const auto& [kind, count] : checker.checkedByKind())
        std::cout << "    " << kind << ": " << count << "\n";
    std::cout << "  failures:                       " << figures.failures << std::endl;
    EXPECT_EQ(figures.failures, 0);
}

}  // namespace
}  // namespace vt::test
