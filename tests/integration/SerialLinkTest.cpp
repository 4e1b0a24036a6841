// The serial link over a pseudo-terminal whose slave stands at the sandbox's /dev/ttyS0, with
// the test playing the board byte for byte on the master side.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include "link/CommandInterface.h"
#include "support/BoardPeer.h"
#include "support/ConsoleCapture.h"
#include "support/Sandbox.h"

namespace vt {
namespace {

using namespace std::chrono_literals;
using test::boardAck;
using test::boardFrame;
using test::Bytes;
using test::filler;

Bytes M() {
    return {'X', 'X', '_', 'Q', 'Z', 'R', 'X', 'X'};
}
Bytes zeros(size_t n) {
    return Bytes(n, 0x00);
}
Bytes xs(size_t n) {
    return Bytes(n, 'X');
}
Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const auto& part : parts)
        all.insert(all.end(), part.begin(), part.end());
    return all;
}

template <typename T>
Bytes bytesOfRecord(const T& record) {
    Bytes bytes(sizeof(T));
    std::memcpy(bytes.data(), &record, sizeof(T));
    return bytes;
}

// Descriptors of this process that refer to `path`.
std::set<int> descriptorNumbersOn(const std::string& path) {
    std::set<int> numbers;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code error;
        auto target = std::filesystem::read_symlink(entry.path(), error);
        if (!error && target == path)
            numbers.insert(std::stoi(entry.path().filename().string()));
    }
    return numbers;
}

size_t descriptorsOn(const std::string& path) {
    return descriptorNumbersOn(path).size();
}

// Values handed to a handler on the reader thread, read by the test thread.
template <typename T>
class Received {
public:
    void add(const T& value) {
        std::lock_guard<std::mutex> guard(lock);
        values.push_back(value);
    }
    std::vector<T> all() const {
        std::lock_guard<std::mutex> guard(lock);
        return values;
    }
    size_t size() const { return all().size(); }

private:
    mutable std::mutex lock;
    std::vector<T> values;
};

// A handler for CMD_POWER_CYCLE that holds the reader thread in the middle of its pass until
// the test lets it go (at the latest when the holder goes, or after ten seconds).
class HoldingHandler {
public:
    explicit HoldingHandler(CommandInterface& link) {
        link.registerHandler(CMD_POWER_CYCLE,
                             [entered = entered, released = released](const uint8_t*, uint16_t) {
                                 entered->set_value();
                                 released.wait_for(10s);
                             });
    }
    ~HoldingHandler() { release(); }
    HoldingHandler(const HoldingHandler&) = delete;
    HoldingHandler& operator=(const HoldingHandler&) = delete;

    bool waitEntered() { return entered->get_future().wait_for(10s) == std::future_status::ready; }
    void release() {
        if (!releasedYet) {
            releasedYet = true;
            releaser.set_value();
        }
    }

private:
    std::shared_ptr<std::promise<void>> entered = std::make_shared<std::promise<void>>();
    std::promise<void> releaser;
    std::shared_future<void> released = releaser.get_future().share();
    bool releasedYet = false;
};

class SerialLink : public ::testing::Test {
protected:
    void SetUp() override { board.pty().linkAt(sandbox.path("/dev/ttyS0")); }

    // A period far beyond any test keeps resends out of the cases that do not look for them,
    // however slowly a loaded machine runs them.
    void start(std::chrono::milliseconds resendPeriod = 60s) {
        link = std::make_unique<CommandInterface>(CommandInterface::DEVICE, resendPeriod);
    }

    void send(COMMAND_IDS id, const Bytes& payload = {}) {
        link->send(id, payload.empty() ? nullptr : payload.data(),
                   static_cast<uint16_t>(payload.size()));
    }

    std::vector<uint8_t> ids(const std::vector<test::WireItem>& frames) const {
        std::vector<uint8_t> result;
        for (const auto& f : frames)
            result.push_back(f.id);
        return result;
    }

    // Declared first, so that it outlives the link's reader thread.
    test::ConsoleCapture console;
    test::Sandbox sandbox;
    test::BoardPeer board;
    std::unique_ptr<CommandInterface> link;
};

TEST_F(SerialLink, ExchangesOneByteForEachByteWithGapsAcknowledgementsAndFiller) {
    start();
    link->open();

    // The poll that open queues, its ten gap bytes, then filler.
    EXPECT_EQ(board.exchange(filler(40)),
              cat({M(), {0x0A, 0x00, 0x00, 0x00, 0x0C}, zeros(10), xs(17)}));

    // A command queued behind the unacknowledged poll goes out once the poll is acknowledged,
    // right after the acknowledgement's last byte.
    send(CMD_GET_TIME);
    EXPECT_EQ(board.exchange(cat({boardAck(0), filler(30)})),
              cat({xs(11), M(), {0x03, 0x01, 0x00, 0x00, 0x04}, zeros(10), xs(8)}));

    // A board frame is acknowledged at once while no frame is going out.
    send(CMD_POLL_B);
    EXPECT_EQ(board.exchange(cat({boardFrame(CMD_TIME, 0, Bytes(8, 0x33)), filler(20)})),
              cat({xs(20), M(), {0x00, 0x00, 0x00, 0x17}, zeros(9)}));

    // A board frame that completes while a command is going out is acknowledged after that
    // command's gap, never inside it.
    EXPECT_EQ(board.exchange(cat({boardAck(1), boardFrame(CMD_POWER_CYCLE, 1), filler(40)})),
              cat({zeros(1),
                   xs(10),
                   M(),
                   {0x0C, 0x02, 0x00, 0x00, 0x08},
                   zeros(10),
                   M(),
                   {0x00, 0x00, 0x01, 0x16},
                   zeros(10),
                   xs(9)}));

    EXPECT_EQ(board.exchange(cat({boardAck(2), filler(10)})), xs(22));
    EXPECT_EQ(board.unanswered(), 0u);
}

TEST_F(SerialLink, OpenPrintsSerialOpenAndQueuesOnePollOutOfFive) {
    start();
    board.withholdAcks(true);
    link->open();
    EXPECT_EQ(
        console.lines(),
        (std::vector<std::string>{"SERIAL OPEN", "DROPPING COMMAND ID:10", "DROPPING COMMAND ID:10",
                                  "DROPPING COMMAND ID:10", "DROPPING COMMAND ID:10"}));
    ASSERT_TRUE(board.runUntil([&] { return board.framesWithId(CMD_POLL_A) == 1; }));

    // Reopened while the poll is still unacknowledged: all five are dropped.
    link->close();
    link->open();
    EXPECT_EQ(console.count("SERIAL OPEN"), 2u);
    EXPECT_EQ(console.count("DROPPING COMMAND ID:10"), 9u);

    board.withholdAcks(false);
    board.queue(boardAck(0));
    send(CMD_POLL_B);
    ASSERT_TRUE(board.runUntil([&] { return board.framesWithId(CMD_POLL_B) == 1; }));
    for (const auto& frame : board.wire().frames()) {
        if (frame.id == CMD_POLL_A) {
            EXPECT_EQ(frame.seq, 0);
        }
    }
    EXPECT_EQ(board.wire().frames().back().seq, 1) << "the dropped polls used no number";
}

TEST_F(SerialLink, DeliversCommandsInOrderEachOnce) {
    start();
    const std::vector<std::pair<COMMAND_IDS, Bytes>> commands = {
        {CMD_SETTINGS, Bytes(216, 0x42)},
        {CMD_PAIRING, Bytes(24, 0x07)},
        {CMD_SET_TIME, {1, 2, 3, 4, 5, 6, 7, 8}},
        {CMD_GET_TIME, {}},
        {CMD_DOSE, Bytes(24, 0)},
        {CMD_TIMER_STATES, {0x7F, 0x05}},
        {CMD_TEST_LIGHTS, {200}},
    };
    for (const auto& [id, payload] : commands)
        send(id, payload);  // before open, as at start
    link->open();
    const size_t expected = commands.size() + 1;
    ASSERT_TRUE(board.runUntil([&] { return board.wire().frames().size() == expected; }));
    // Some more bytes, to see that nothing follows.
    for (int i = 0; i < 5; ++i)
        ASSERT_TRUE(board.step());

    const auto frames = board.wire().frames();
    ASSERT_EQ(frames.size(), expected);
    for (size_t i = 0; i < commands.size(); ++i) {
        EXPECT_EQ(frames[i].id, commands[i].first);
        EXPECT_EQ(frames[i].seq, i);
        EXPECT_EQ(frames[i].payload, commands[i].second);
    }
    EXPECT_EQ(frames.back().id, CMD_POLL_A);
    EXPECT_EQ(frames.back().seq, commands.size());
    for (const auto& item : board.wire().items()) {
        if (item.kind == test::WireItem::Kind::Frame) {
            EXPECT_TRUE(item.intact);
        }
        if (item.kind != test::WireItem::Kind::Filler) {
            EXPECT_EQ(item.gap, 10u);
        }
    }
    EXPECT_EQ(board.wire().strays(), 0u);
    EXPECT_EQ(board.unanswered(), 0u);
    EXPECT_EQ(console.count("RESENDING"), 0u);
}

TEST_F(SerialLink, DropsACommandWhoseIdIsStillQueued) {
    start();
    link->open();
    ASSERT_TRUE(board.runUntil([&] { return board.framesWithId(CMD_POLL_A) == 1; }));
    send(CMD_TEST_FAN, {1});
    send(CMD_TEST_FAN, {2});
    send(CMD_POLL_B);
    EXPECT_EQ(console.count("DROPPING COMMAND ID:33"), 1u);
    ASSERT_TRUE(board.runUntil([&] { return board.framesWithId(CMD_POLL_B) == 1; }));

    // Once delivered, the id may be queued again.
    send(CMD_TEST_FAN, {3});
    ASSERT_TRUE(board.runUntil([&] { return board.framesWithId(CMD_TEST_FAN) == 2; }));
    const auto frames = board.wire().frames();
    ASSERT_EQ(frames.size(), 4u);
    EXPECT_EQ(ids(frames),
              (std::vector<uint8_t>{CMD_POLL_A, CMD_TEST_FAN, CMD_POLL_B, CMD_TEST_FAN}));
    EXPECT_EQ(frames[1].payload, Bytes{1});
    EXPECT_EQ(frames[1].seq, 1);
    EXPECT_EQ(frames[2].seq, 2) << "the dropped command took no sequence number";
    EXPECT_EQ(frames[3].seq, 3);
    EXPECT_EQ(frames[3].payload, Bytes{3});
    EXPECT_EQ(console.count("DROPPING COMMAND ID:33"), 1u);
}

TEST_F(SerialLink, ResendsAnUnacknowledgedCommandWhileTheOthersWait) {
    const auto period = 150ms;
    start(period);
    board.withholdAcks(true);
    send(CMD_GET_TIME);
    send(CMD_POLL_B);
    link->open();
    ASSERT_TRUE(board.runUntil([&] { return board.framesWithId(CMD_GET_TIME) == 1; }));
    const auto firstOut = std::chrono::steady_clock::now();
    ASSERT_TRUE(board.runUntil([&] { return board.framesWithId(CMD_GET_TIME) == 3; }));
    EXPECT_GE(std::chrono::steady_clock::now() - firstOut, period) << "two resends take longer";

    EXPECT_GE(console.count("RESENDING COMMAND:3 (SEQ:0)"), 2u);
    EXPECT_EQ(board.framesWithId(CMD_POLL_B), 0u);
    EXPECT_EQ(board.framesWithId(CMD_POLL_A), 0u);
    const auto sent = board.wire().frames();
    EXPECT_EQ(sent[0].raw, sent[1].raw);
    EXPECT_EQ(sent[1].raw, sent[2].raw);

    board.withholdAcks(false);
    board.queue(boardAck(0));
    ASSERT_TRUE(board.runUntil([&] { return board.framesWithId(CMD_POLL_A) == 1; }));
    // Another copy may have gone out before the acknowledgement arrived; the commands behind
    // follow only after it.
    const auto frames = board.wire().frames();
    const size_t copies = board.framesWithId(CMD_GET_TIME);
    ASSERT_EQ(frames.size(), copies + 2);
    EXPECT_EQ(frames[copies].id, CMD_POLL_B);
    EXPECT_EQ(frames[copies].seq, 1);
    EXPECT_EQ(frames[copies + 1].id, CMD_POLL_A);
    EXPECT_EQ(frames[copies + 1].seq, 2);
    EXPECT_EQ(console.count("RESENDING COMMAND:3 (SEQ:0)"), copies - 1) << "one line per resend";
}

TEST_F(SerialLink, IgnoresAcknowledgementsOfOtherNumbersOrWithBadCheckBytes) {
    start();
    board.withholdAcks(true);
    send(CMD_GET_TIME);
    link->open();
    ASSERT_TRUE(board.runUntil([&] { return board.framesWithId(CMD_GET_TIME) == 1; }));
    Bytes badCheck = boardAck(0);
    badCheck[11] ^= 0x01;
    board.queue(badCheck);
    board.queue(boardAck(1));
    for (int i = 0; i < 4; ++i)
        ASSERT_TRUE(board.step());
    EXPECT_EQ(board.wire().frames().size(), 1u)
        << "the poll must wait behind the unacknowledged command";
    board.queue(boardAck(0));
    ASSERT_TRUE(board.runUntil([&] { return board.framesWithId(CMD_POLL_A) == 1; }));
}

TEST_F(SerialLink, SilentBoardGetsNothingAndTheFrameIsRewoundOnce) {
    const auto period = 300ms;
    start(period);
    send(CMD_GET_TIME);
    link->open();
    // Exactly the frame and its gap; then the board falls silent.
    EXPECT_EQ(board.exchange(filler(23)), cat({M(), {0x03, 0x00, 0x00, 0x00, 0x05}, zeros(10)}));
    ASSERT_TRUE(console.waitFor("RESENDING COMMAND:3 (SEQ:0)"));
    // Nothing is written while nothing is read, and the rewound frame is not rewound again
    // before it went out once more.
    EXPECT_FALSE(console.waitFor("RESENDING COMMAND:3 (SEQ:0)\nRESENDING", 4 * period.count()));
    EXPECT_EQ(board.pty().pendingAtMaster(), 0u);
    EXPECT_EQ(board.exchange(filler(23)), cat({M(), {0x03, 0x00, 0x00, 0x00, 0x05}, zeros(10)}));
}

TEST_F(SerialLink, HandsIntactFramesInSequenceToTheirHandlers) {
    start();
    Received<uint64_t> times;
    Received<uint16_t> messages;
    link->on<Time>(CMD_TIME, [&](const Time& t) { times.add(t.time); });
    link->on<Messages>(CMD_MESSAGES, [&](Messages m) { messages.add(m.flags); });
    link->open();

    board.queue(boardFrame(CMD_TIME, 0, bytesOfRecord(Time{1700000000123ull})));
    board.queue(boardFrame(CMD_MESSAGES, 1, {0x20, 0x00}));
    board.queue(boardFrame(CMD_BINDING_INFO, 2, Bytes(8, 1)));  // no handler: acknowledged only
    ASSERT_TRUE(board.runUntil([&] { return board.acksOf(2) == 1; }));
    EXPECT_EQ(times.all(), std::vector<uint64_t>{1700000000123ull});
    EXPECT_EQ(messages.all(), std::vector<uint16_t>{MSG_BOARD_BOOTED});
    EXPECT_EQ(board.acksOf(0), 1u);
    EXPECT_EQ(board.acksOf(1), 1u);
    EXPECT_EQ(console.count("INVALID"), 0u);
}

TEST_F(SerialLink, RepeatedBoardFrameIsReportedAcknowledgedAndNotHandledTwice) {
    start();
    Received<uint64_t> times;
    link->on<Time>(CMD_TIME, [&](const Time& t) { times.add(t.time); });
    link->open();
    const Bytes first = boardFrame(CMD_TIME, 0, bytesOfRecord(Time{111}));

    board.queue(first);
    ASSERT_TRUE(board.runUntil([&] { return board.acksOf(0) == 1; }));
    board.queue(first);  // as the board repeats it when the acknowledgement was lost
    ASSERT_TRUE(board.runUntil([&] { return board.acksOf(0) == 2; }));
    EXPECT_EQ(console.count("INVALID COMMAND SEQUENCE:0"), 1u);
    EXPECT_EQ(times.all(), std::vector<uint64_t>{111});

    board.queue(boardFrame(CMD_TIME, 1, bytesOfRecord(Time{222})));
    ASSERT_TRUE(board.runUntil([&] { return board.acksOf(1) == 1; }));
    EXPECT_EQ(times.all(), (std::vector<uint64_t>{111, 222}));
}

TEST_F(SerialLink, UnexpectedFirstSequenceIsReportedAndTheNextOneHandled) {
    start();
    Received<uint64_t> times;
    link->on<Time>(CMD_TIME, [&](const Time& t) { times.add(t.time); });
    link->open();
    board.queue(boardFrame(CMD_TIME, 7, bytesOfRecord(Time{7})));
    board.queue(boardFrame(CMD_TIME, 8, bytesOfRecord(Time{8})));
    ASSERT_TRUE(board.runUntil([&] { return board.acksOf(8) == 1; }));
    EXPECT_EQ(board.acksOf(7), 1u);
    EXPECT_EQ(console.lines().back(), "INVALID COMMAND SEQUENCE:7");
    EXPECT_EQ(times.all(), std::vector<uint64_t>{8});
}

TEST_F(SerialLink, BoardSequenceNumbersWrapFrom255To0) {
    start();
    Received<uint64_t> times;
    link->on<Time>(CMD_TIME, [&](const Time& t) { times.add(t.time); });
    link->open();
    for (uint8_t seq : {254, 255, 0, 1}) {
        board.queue(boardFrame(CMD_TIME, seq, bytesOfRecord(Time{seq})));
    }
    ASSERT_TRUE(board.runUntil([&] { return board.acksOf(1) == 1; }));
    EXPECT_EQ(console.count("INVALID COMMAND SEQUENCE:"), 1u);
    EXPECT_TRUE(console.contains("INVALID COMMAND SEQUENCE:254"));
    EXPECT_EQ(times.all(), (std::vector<uint64_t>{255, 0, 1}));
}

TEST_F(SerialLink, CommandSequenceNumbersWrapFrom255To0) {
    start();
    link->open();
    ASSERT_TRUE(board.runUntil([&] { return board.wire().frames().size() == 1; }));
    // Two ids in turn: when one frame is seen, the one before it (the other id) has been
    // acknowledged, so no send is dropped.
    const size_t total = 260;
    for (size_t n = 1; n < total; ++n) {
        const uint8_t pwm = static_cast<uint8_t>(n);
        send(n % 2 ? CMD_TEST_LIGHTS : CMD_TEST_FAN, {pwm});
        ASSERT_TRUE(board.runUntil([&] { return board.wire().frames().size() == n + 1; }));
    }
    const auto frames = board.wire().frames();
    for (size_t n = 1; n < total; ++n) {
        EXPECT_EQ(frames[n].seq, n % 256) << n;
        EXPECT_EQ(frames[n].payload, Bytes{static_cast<uint8_t>(n)});
    }
    EXPECT_EQ(frames[255].seq, 255);
    EXPECT_EQ(frames[256].seq, 0);
    EXPECT_EQ(console.count("DROPPING COMMAND ID:"), 4u) << "only those of open";
}

TEST_F(SerialLink, BadInputNeverReachesAHandlerWithAWrongRecord) {
    start();
    Received<uint64_t> times;
    link->on<Time>(CMD_TIME, [&](const Time& t) { times.add(t.time); });
    link->open();

    Bytes corrupted = boardFrame(CMD_TIME, 0, bytesOfRecord(Time{666}));
    corrupted[14] ^= 0x10;
    const Bytes tooLong = cat({M(), {CMD_TIME, 0, 0x00, 0x04}});
    board.queue(cat({{0x00, 0xFF, 'X', 'X', '_', 'Q'}, corrupted, filler(3), tooLong}));
    board.queue(boardFrame(CMD_TIME, 0, Bytes(7, 1)));   // short record
    board.queue(boardFrame(CMD_TIME, 1, Bytes(96, 2)));  // a status where a time belongs
    board.queue(boardFrame(CMD_TIME, 2, {}));
    board.queue(boardFrame(99, 3, {1, 2, 3}));  // an id nobody handles
    board.queue(boardFrame(CMD_TIME, 4, bytesOfRecord(Time{444})));
    ASSERT_TRUE(board.runUntil([&] { return board.acksOf(4) == 1; }));

    EXPECT_EQ(times.all(), std::vector<uint64_t>{444});
    for (uint8_t seq = 0; seq <= 4; ++seq) {
        EXPECT_EQ(board.acksOf(seq), 1u) << int(seq) << ": the corrupted frame has none";
    }
    EXPECT_TRUE(console.contains(
        "ERROR: Packet size mismatch! (remote:7 local:8) Check struct alignment!\n"));
    EXPECT_TRUE(console.contains(
        "ERROR: Packet size mismatch! (remote:96 local:8) Check struct alignment!\n"));
    EXPECT_TRUE(console.contains(
        "ERROR: Packet size mismatch! (remote:0 local:8) Check struct alignment!\n"));
    EXPECT_EQ(console.count("INVALID"), 0u);
}

// Whatever a handler throws, the reader goes on: the failure is printed, the frame counts as
// received (acknowledged once, never handled again) and the next frames are handled.
TEST_F(SerialLink, AThrowingHandlerIsReportedAndTheLinkGoesOn) {
    start();
    Received<uint64_t> times;
    link->on<Time>(CMD_TIME, [&](const Time& t) {
        times.add(t.time);
        if (t.time == 1)
            throw std::runtime_error("bad clock");
    });
    link->registerHandler(CMD_POWER_CYCLE, [](const uint8_t*, uint16_t) { throw "no lines"; });
    link->registerHandler(CMD_FACTORY_RESET, [](const uint8_t*, uint16_t) { throw 42; });
    link->open();

    board.queue(boardFrame(CMD_TIME, 0, bytesOfRecord(Time{1})));
    board.queue(boardFrame(CMD_POWER_CYCLE, 1));
    board.queue(boardFrame(CMD_FACTORY_RESET, 2));
    board.queue(boardFrame(CMD_TIME, 3, bytesOfRecord(Time{2})));
    ASSERT_TRUE(board.runUntil([&] { return board.acksOf(3) == 1; }));

    EXPECT_EQ(times.all(), (std::vector<uint64_t>{1, 2}));
    for (uint8_t seq = 0; seq <= 3; ++seq)
        EXPECT_EQ(board.acksOf(seq), 1u) << int(seq);
    EXPECT_TRUE(console.contains("ERROR: handler for command 18 failed: bad clock\n"));
    EXPECT_TRUE(console.contains("ERROR: handler for command 21 failed: no lines\n"));
    EXPECT_TRUE(console.contains("ERROR: handler for command 19 failed: error 42\n"));

    // The commands still go out and are delivered.
    send(CMD_GET_TIME);
    EXPECT_TRUE(board.runUntil([&] { return board.framesWithId(CMD_GET_TIME) == 1; }));
}

TEST_F(SerialLink, ReplacingAHandlerRoutesLaterFramesToTheNewOne) {
    start();
    std::atomic<int> firstCalls{0};
    std::atomic<int> secondCalls{0};
    link->registerHandler(CMD_POWER_CYCLE, [&](const uint8_t*, uint16_t) { ++firstCalls; });
    link->open();
    board.queue(boardFrame(CMD_POWER_CYCLE, 0));
    ASSERT_TRUE(board.runUntil([&] { return board.acksOf(0) == 1; }));
    link->registerHandler(CMD_POWER_CYCLE, [&](const uint8_t*, uint16_t) { ++secondCalls; });
    board.queue(boardFrame(CMD_POWER_CYCLE, 1, {9}));
    ASSERT_TRUE(board.runUntil([&] { return board.acksOf(1) == 1; }));
    EXPECT_EQ(firstCalls, 1);
    EXPECT_EQ(secondCalls, 1);
}

TEST_F(SerialLink, HandlerMayCloseAndReopenThePortOnTheReaderThread) {
    start();
    std::atomic<int> cycles{0};
    link->registerHandler(CMD_POWER_CYCLE, [&](const uint8_t*, uint16_t) {
        link->close();
        link->open();
        link->send(CMD_GET_TIME, nullptr, 0);
        ++cycles;
    });
    link->open();
    ASSERT_TRUE(board.runUntil([&] { return board.wire().frames().size() == 1; }));
    board.queue(boardFrame(CMD_POWER_CYCLE, 0));
    // The pass that read the frame ends with the port it began on, so one byte may stay
    // unanswered; steps are short for that.
    ASSERT_TRUE(board.runUntil([&] { return board.framesWithId(CMD_GET_TIME) == 1; }, 20s, 300ms));
    EXPECT_EQ(cycles, 1);
    EXPECT_EQ(board.acksOf(0), 1u);
    EXPECT_EQ(console.count("SERIAL OPEN"), 2u);
    EXPECT_LE(board.unanswered(), 1u);
    // The poll of the first open was acknowledged, so the reopening queued a new one.
    EXPECT_EQ(ids(board.wire().frames()),
              (std::vector<uint8_t>{CMD_POLL_A, CMD_POLL_A, CMD_GET_TIME}));
}

TEST_F(SerialLink, CloseAndOpenKeepTheQueueAndTheInFlightCommandIsResent) {
    start(100ms);
    board.withholdAcks(true);
    send(CMD_SET_TIME, {1, 2, 3, 4, 5, 6, 7, 8});
    link->open();
    ASSERT_TRUE(board.runUntil([&] { return board.framesWithId(CMD_SET_TIME) == 1; }));
    link->close();
    link->open();
    EXPECT_EQ(console.count("DROPPING COMMAND ID:10"), 9u);
    ASSERT_TRUE(board.runUntil([&] { return board.framesWithId(CMD_SET_TIME) == 2; }));
    EXPECT_TRUE(console.contains("RESENDING COMMAND:2 (SEQ:0)"));
    board.withholdAcks(false);
    board.queue(boardAck(0));
    ASSERT_TRUE(board.runUntil([&] { return board.framesWithId(CMD_POLL_A) == 1; }));
    EXPECT_EQ(board.wire().frames().back().seq, 1);
}

TEST_F(SerialLink, OpenCloseCyclesWhileBytesFlowNeverTouchAReleasedDescriptor) {
    start(200ms);  // the poll that nobody acknowledges during the cycles is resent afterwards
    // A second terminal with bytes waiting takes the numbers that close releases; the link
    // must never read from it or write to it.
    test::PtyPair decoy;
    decoy.write(filler(4));

    std::atomic<bool> pumping{true};
    std::atomic<size_t> answered{0};
    std::thread pump([&] {
        while (pumping) {
            if (board.pty().pendingAtSlave() < 32)
                board.pty().write(filler(16));
            answered += board.pty().read(64, 2ms).size();
        }
    });

    const size_t cycles = 60;
    const auto peerOwn = descriptorNumbersOn(board.pty().slavePath());
    size_t reused = 0;
    for (size_t i = 0; i < cycles; ++i) {
        const size_t before = answered;
        link->open();
        auto linkOwn = descriptorNumbersOn(board.pty().slavePath());
        for (int fd : peerOwn)
            linkOwn.erase(fd);
        ASSERT_EQ(linkOwn.size(), 1u);
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (answered < before + 20 && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(1ms);
        }
        ASSERT_GE(answered, before + 20) << "bytes flow after open " << i;
        link->close();
        int taken = ::open(decoy.slavePath().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        ASSERT_GE(taken, 0);
        reused += taken == *linkOwn.begin() ? 1 : 0;
        // Some passes of the reader while the number is taken.
        std::this_thread::sleep_for(15ms);
        ::close(taken);
        EXPECT_EQ(decoy.pendingAtMaster(), 0u) << "written to a released descriptor";
        EXPECT_EQ(decoy.pendingAtSlave(), 4u) << "read from a released descriptor";
    }
    pumping = false;
    pump.join();
    EXPECT_EQ(reused, cycles) << "the decoy took the released number every time";
    EXPECT_EQ(console.count("SERIAL OPEN"), cycles);

    // The link still works afterwards.
    link->open();
    send(CMD_POLL_B);
    ASSERT_TRUE(board.runUntil([&] { return board.framesWithId(CMD_POLL_B) == 1; }, 20s, 300ms));
}

TEST_F(SerialLink, CloseDuringAPassEndsThePassBeforeTheReleasedNumberIsUsedAgain) {
    start();
    test::PtyPair decoy;
    decoy.write(filler(4));

    // The handler holds the reader in the middle of a pass until the port has been closed
    // and its number taken by the decoy.
    HoldingHandler handler(*link);
    const auto peerOwn = descriptorNumbersOn(board.pty().slavePath());
    link->open();
    ASSERT_TRUE(board.runUntil([&] { return board.wire().frames().size() == 1; }));

    board.pty().write(cat({boardFrame(CMD_POWER_CYCLE, 0), filler(40)}));
    ASSERT_TRUE(handler.waitEntered());
    auto linkOwn = descriptorNumbersOn(board.pty().slavePath());
    link->close();
    const int taken = ::open(decoy.slavePath().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    for (int fd : peerOwn)
        linkOwn.erase(fd);
    EXPECT_EQ(linkOwn, std::set<int>{taken}) << "the decoy holds the released number";
    handler.release();

    EXPECT_TRUE(decoy.read(1, 100ms).empty()) << "written to a released descriptor";
    EXPECT_EQ(decoy.pendingAtSlave(), 4u) << "read from a released descriptor";
    ::close(taken);

    // The bytes left waiting are answered once the port is open again, the acknowledgement
    // of the frame among them.
    link->open();
    ASSERT_TRUE(board.runUntil([&] { return board.acksOf(0) == 1; }, 20s, 300ms));
}

TEST_F(SerialLink, BurstWaitingWholeIsAnsweredInOrderAndTheAnswersGoOutBeforeAHandlerRuns) {
    start();
    HoldingHandler handler(*link);
    link->open();

    // Everything the board says lands at once: filler, a frame whose handler holds the reader,
    // more filler.
    board.pty().write(cat({filler(20), boardFrame(CMD_POWER_CYCLE, 0), filler(20)}));
    ASSERT_TRUE(handler.waitEntered());
    // Every byte before the frame's last one is answered while the handler runs: the poll,
    // its gap, then filler.
    EXPECT_EQ(board.pty().read(32, 5s),
              cat({M(), {0x0A, 0x00, 0x00, 0x00, 0x0C}, zeros(10), xs(9)}));
    EXPECT_TRUE(board.pty().read(1, 100ms).empty()) << "answered ahead of the handler";
    handler.release();

    // Then the frame's last byte and the filler after it: the acknowledgement and its gap.
    EXPECT_EQ(board.pty().read(21, 5s), cat({M(), {0x00, 0x00, 0x00, 0x17}, zeros(9)}));
    EXPECT_TRUE(board.pty().read(1, 100ms).empty()) << "more answers than bytes";
}

TEST_F(SerialLink, AnswersWaitForRoomWhenTheBoardReadsLateAndNoneIsLost) {
    start();
    link->open();
    // Far more than the terminal holds in either direction: the link finds the way of its
    // answers full again and again and must wait for room, not drop what does not fit.
    const size_t burst = 256 * 1024;
    std::thread writer([&] { board.pty().write(filler(burst)); });
    Bytes answers;
    while (answers.size() < burst) {
        const Bytes got = board.pty().read(4096, 10s);
        if (got.empty())
            break;
        answers.insert(answers.end(), got.begin(), got.end());
        std::this_thread::sleep_for(20ms);
    }
    writer.join();
    // The poll that open queues, its gap, then filler for every other byte.
    const Bytes expected = cat({M(), {0x0A, 0x00, 0x00, 0x00, 0x0C}, zeros(10), xs(burst - 23)});
    ASSERT_EQ(answers.size(), expected.size());
    const auto differs = std::mismatch(answers.begin(), answers.end(), expected.begin());
    EXPECT_TRUE(differs.first == answers.end())
        << "answers differ from byte " << (differs.first - answers.begin());
    EXPECT_TRUE(board.pty().read(1, 100ms).empty()) << "more answers than bytes";
}

TEST_F(SerialLink, PortOpenedOnAFreeStandardInputStillCarriesTheLink) {
    start();
    const int savedInput = ::dup(0);
    ::close(0);
    link->open();
    const bool opened = descriptorsOn(board.pty().slavePath()) == 2;
    send(CMD_POLL_B);
    const bool delivered =
        board.runUntil([&] { return board.framesWithId(CMD_POLL_B) == 1; }, 10s, 1s);
    link->close();
    const size_t afterClose = descriptorsOn(board.pty().slavePath());
    if (savedInput >= 0) {
        ::dup2(savedInput, 0);
        ::close(savedInput);
    }
    EXPECT_TRUE(opened);
    EXPECT_TRUE(delivered);
    EXPECT_EQ(afterClose, 1u) << "only the peer's own slave descriptor is left";
}

TEST_F(SerialLink, OpenFailuresThrowTheirTextsAndLeaveNoDescriptor) {
    start();
    CommandInterface missing("/dev/ttyMISSING");
    try {
        missing.open();
        FAIL() << "no exception";
    } catch (const char* text) {
        EXPECT_STREQ(text, "Error opening serial port!");
    }
    EXPECT_FALSE(console.contains("SERIAL OPEN"));

    // Not a terminal: the attributes cannot be read.
    sandbox.writeFile("/dev/ttyFILE", "XXXXXXXX");
    CommandInterface notATerminal("/dev/ttyFILE");
    try {
        notATerminal.open();
        FAIL() << "no exception";
    } catch (const char* text) {
        EXPECT_STREQ(text, "Error from tcgetattr");
    }
    EXPECT_TRUE(console.contains("SERIAL OPEN\n"));
    EXPECT_EQ(descriptorsOn(sandbox.path("/dev/ttyFILE")), 0u);
    EXPECT_EQ(console.count("DROPPING"), 0u) << "no poll is queued on a failed open";
}

TEST_F(SerialLink, DestructorJoinsTheReaderThenClosesThePort) {
    start();
    link->open();
    send(CMD_GET_TIME);
    ASSERT_TRUE(board.runUntil([&] { return board.wire().frames().size() == 2; }));
    EXPECT_EQ(descriptorsOn(board.pty().slavePath()), 2u);
    link.reset();
    EXPECT_EQ(console.lines().back(), "joined api cmd");
    EXPECT_EQ(descriptorsOn(board.pty().slavePath()), 1u);
}

TEST_F(SerialLink, SendRejectsPayloadsNoFrameCarries) {
    start();
    Bytes big(1024, 0);
    EXPECT_THROW(link->send(CMD_SETTINGS, big.data(), 1024), std::invalid_argument);
    EXPECT_THROW(link->send(CMD_SETTINGS, nullptr, 4), std::invalid_argument);
    link->send(CMD_SETTINGS, big.data(), 1023);
    link->open();
    ASSERT_TRUE(board.runUntil([&] { return board.framesWithId(CMD_SETTINGS) == 1; }));
    EXPECT_EQ(board.wire().frames()[0].seq, 0) << "rejected sends take no number";
    EXPECT_EQ(board.wire().frames()[0].payload.size(), 1023u);
}

}  // namespace
}  // namespace vt
