#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <string>

#include "records/Diary.h"
#include "records/MessageService.h"
#include "support/Sandbox.h"

namespace vt {
namespace {

using nlohmann::json;

// Runs in the forked child: rewrites the message list, the event log and the diary as fast as
// it can, reporting one byte per burst, until it is killed.
[[noreturn]] void writeBurstsUntilKilled(int progress) {
    try {
        MessageService messages;
        Diary diary;
        const std::string detail(2000, 'd');
        for (unsigned burst = 0;; ++burst) {
            messages.addMessage(burst % 2 ? "warn_co2_low" : "err_wifi_connect", VERBOSITY_WARNING);
            auto listed = messages.getMessages();
            if (listed.size() > 1)
                messages.deleteMessage(listed.front().id);
            messages.log("burst " + std::to_string(burst), detail, VERBOSITY_INFO);
            messages.saveLog();
            diary.addMessage("burst " + std::to_string(burst) + " " + detail);
            const char tick = 'x';
            if (::write(progress, &tick, 1) != 1)
                ::_exit(2);
        }
    } catch (...) {
        ::_exit(1);
    }
}

// Waits (bounded) until the child has reported `bursts` finished bursts.
bool waitForBursts(int progress, int bursts) {
    for (int seen = 0; seen < bursts;) {
        pollfd watch{progress, POLLIN, 0};
        if (::poll(&watch, 1, 20000) <= 0)
            return false;
        char tick;
        if (::read(progress, &tick, 1) != 1)
            return false;
        ++seen;
    }
    return true;
}

void expectArrayFile(const test::Sandbox& sandbox, const std::string& file, int round) {
    if (!sandbox.exists(file))
        return;  // killed before its first write
    json parsed = json::parse(sandbox.readFile(file), nullptr, false);
    EXPECT_TRUE(parsed.is_array()) << file << " after kill " << round;
}

TEST(RecordFiles, SurviveAKillInTheMiddleOfWriteBursts) {
    test::Sandbox sandbox;
    constexpr int ROUNDS = 30;
    for (int round = 0; round < ROUNDS; ++round) {
        int pipeEnds[2];
        ASSERT_EQ(::pipe(pipeEnds), 0);
        pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::close(pipeEnds[0]);
            writeBurstsUntilKilled(pipeEnds[1]);
        }
        ::close(pipeEnds[1]);
        // Kill after a varying number of bursts, so the kill lands at different points.
        bool running = waitForBursts(pipeEnds[0], 1 + round % 5);
        ::kill(child, SIGKILL);
        int status = 0;
        ::waitpid(child, &status, 0);
        ::close(pipeEnds[0]);
        ASSERT_TRUE(running) << "the writer stopped on its own, status " << status;
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);

        expectArrayFile(sandbox, "/data/messages.json", round);
        expectArrayFile(sandbox, "/data/log.json", round);
        expectArrayFile(sandbox, "/data/diary.json", round);
    }

    // The next start finds every record readable.
    testing::internal::CaptureStdout();
    {
        MessageService messages;
        Diary diary;
        EXPECT_FALSE(messages.getMessages().empty());
        EXPECT_FALSE(messages.getLog().empty());
        EXPECT_GE(diary.get().size(), static_cast<size_t>(ROUNDS));
    }
    std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_EQ(printed.find("WARNING"), std::string::npos) << printed;
}

}  // namespace
}  // namespace vt
