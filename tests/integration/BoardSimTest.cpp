// board-sim driven through its pseudo-terminal by a small frame writer of the test's own (not
// the service's link code), and through its control channel.

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "link/BoardProtocol.h"
#include "support/AnswerTimes.h"
#include "support/BoardSimClient.h"
#include "support/Sandbox.h"

namespace vt::test {
namespace {

using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Every frame and every acknowledgement starts with these eight bytes; parseOne finds frames only
// by searching for them, so whatever comes before a marker is thrown away.
const std::string MARKER = "XX_QZRXX";

// One frame as parseOne found it; `ack` tells an acknowledgement, which has no id or payload of
// its own, apart from a data frame.
struct WireFrame {
    bool ack = false;
    uint8_t id = 0;
    uint8_t seq = 0;  // for an acknowledgement: the acknowledged sequence number
    Bytes payload;
};

// Builds a data frame: the marker, the id, the sequence number, the payload length as two bytes
// low first, the payload, then one check byte that makes the XOR over all bytes before it zero.
// With an empty payload the check byte sits at index 12, the byte the broken-frame test flips.
Bytes frameBytes(uint8_t id, uint8_t seq, const Bytes& payload) {
    Bytes frame(MARKER.begin(), MARKER.end());
    frame.push_back(id);
    frame.push_back(seq);
    frame.push_back(static_cast<uint8_t>(payload.size()));
    frame.push_back(static_cast<uint8_t>(payload.size() >> 8));
    frame.insert(frame.end(), payload.begin(), payload.end());
    uint8_t check = 0;
    for (uint8_t byte : frame)
        check ^= byte;
    frame.push_back(check);
    // Ten zero bytes follow each frame; the reader skips them because it searches for the next
    // marker.
    frame.insert(frame.end(), 10, 0x00);
    return frame;
}

// An acknowledgement is the marker, two zero bytes, the sequence number and that number XORed with
// 0x17. The zero at index 8 is how parseOne tells it from a data frame; for seq 3 the last byte is
// 0x14.
Bytes ackBytes(uint8_t seq) {
    Bytes ack(MARKER.begin(), MARKER.end());
    ack.insert(ack.end(), {0, 0, seq, static_cast<uint8_t>(seq ^ 0x17)});
    ack.insert(ack.end(), 10, 0x00);
    return ack;
}

// The object representation of a record, byte for byte, in host byte order and with any padding,
// as it goes into a payload.
template <typename T>
Bytes bytesOf(const T& value) {
    const auto* begin = reinterpret_cast<const uint8_t*>(&value);
    return Bytes(begin, begin + sizeof value);
}

// The reverse of bytesOf. A size mismatch is reported as a test failure but still yields a value,
// filled from the bytes there are and left zero beyond them.
template <typename T>
T recordOf(const Bytes& bytes) {
    T value{};
    EXPECT_EQ(bytes.size(), sizeof value);
    std::memcpy(&value, bytes.data(), std::min(bytes.size(), sizeof value));
    return value;
}

// The service's end of the line as a test sees it: raw bytes in and out, frames found by
// a plain search for the marker.
class TestLine {
public:
    // Opens the pseudo-terminal without making it the controlling terminal and without blocking,
    // so reads and writes return at once and pump and write do their own waiting with poll. Throws
    // when the path cannot be opened.
    explicit TestLine(const std::string& path, speed_t speed = B9600) {
        fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        if (fd < 0)
            throw std::runtime_error("cannot open " + path);
        setSpeed(speed);
    }
    ~TestLine() { ::close(fd); }

    // Raw mode, so the terminal layer neither translates bytes nor buffers them by line; both
    // directions take the same speed, applied at once.
    void setSpeed(speed_t speed) {
        termios attributes{};
        ::tcgetattr(fd, &attributes);
        ::cfmakeraw(&attributes);
        ::cfsetispeed(&attributes, speed);
        ::cfsetospeed(&attributes, speed);
        ::tcsetattr(fd, TCSANOW, &attributes);
    }

    // Writes until every byte is taken. A write that takes nothing or fails waits up to 100 ms for
    // the line to accept more, then tries again, so this loops for as long as the line refuses.
    void write(const Bytes& bytes) {
        size_t done = 0;
        while (done < bytes.size()) {
            ssize_t count = ::write(fd, bytes.data() + done, bytes.size() - done);
            if (count > 0) {
                done += static_cast<size_t>(count);
            } else {
                pollfd entry{fd, POLLOUT, 0};
                ::poll(&entry, 1, 100);
            }
        }
    }
    void send(uint8_t id, uint8_t seq, const Bytes& payload = {}) {
        write(frameBytes(id, seq, payload));
    }

    // Reads whatever arrives within `wait` into the raw buffer; the number of bytes read.
    size_t pump(std::chrono::milliseconds wait) {
        // A successful poll is followed by a single read, so a burst larger than 4096 bytes, or
        // bytes that arrive later, need further calls. Zero means nothing came in time or the read
        // failed.
        pollfd entry{fd, POLLIN, 0};
        if (::poll(&entry, 1, static_cast<int>(wait.count())) <= 0)
            return 0;
        uint8_t buffer[4096];
        ssize_t count = ::read(fd, buffer, sizeof buffer);
        if (count <= 0)
            return 0;
        raw.insert(raw.end(), buffer, buffer + count);
        return static_cast<size_t>(count);
    }

    // Discards what is buffered; the line itself keeps flowing.
    void forget() {
        // pump(0ms) returns as soon as nothing more is waiting, so this drains only what has
        // already arrived; `seen` is left as it was.
        while (pump(0ms) > 0) {
        }
        raw.clear();
    }

    // The next frame that satisfies `wanted`, acknowledging the board's data frames on the
    // way when `acknowledge` is set. Frames passed over are kept in `seen`.
    std::optional<WireFrame> next(const std::function<bool(const WireFrame&)>& wanted,
                                  std::chrono::milliseconds timeout = 10s) {
        // Buffered bytes are parsed before the deadline is checked, so a frame already in `raw` is
        // found even with a zero timeout.
        auto deadline = Clock::now() + timeout;
        for (;;) {
            // Every parsed frame lands in `seen`, wanted or not, and each data frame is
            // acknowledged as it is parsed, repeats included, so a board waiting on its
            // acknowledgement goes on while the test looks for something else.
            while (auto frame = parseOne()) {
                seen.push_back(*frame);
                if (!frame->ack && acknowledge)
                    write(ackBytes(frame->seq));
                if (wanted(*frame))
                    return frame;
            }
            if (Clock::now() > deadline)
                return std::nullopt;
            // Between parses the line is read for at most 20 ms, so the deadline can be overshot
            // by about that much.
            pump(20ms);
        }
    }
    std::optional<WireFrame> nextData(uint8_t id, std::chrono::milliseconds timeout = 10s) {
        return next([id](const WireFrame& f) { return !f.ack && f.id == id; }, timeout);
    }
    std::optional<WireFrame> nextAck(uint8_t seq, std::chrono::milliseconds timeout = 10s) {
        return next([seq](const WireFrame& f) { return f.ack && f.seq == seq; }, timeout);
    }
    // Looks only at `seen`, so it knows of acknowledgements parsed since `seen` was last cleared,
    // not of any still waiting in `raw`.
    bool sawAck(uint8_t seq) const {
        for (const auto& frame : seen) {
            if (frame.ack && frame.seq == seq)
                return true;
        }
        return false;
    }

    // When off, the board's data frames go unanswered and the board keeps resending; tests turn it
    // off to watch resends and faults.
    bool acknowledge = true;
    std::vector<WireFrame> seen;
    Bytes raw;

private:
    // Takes one frame off the front of `raw`, or returns nothing while the next one is still
    // incomplete. A damaged candidate (a bad acknowledgement check, a length over 1023, a wrong
    // XOR) loses only its first byte, so the search resumes inside it and a real marker hidden
    // there is still found.
    std::optional<WireFrame> parseOne() {
        for (;;) {
            auto at = std::search(raw.begin(), raw.end(), MARKER.begin(), MARKER.end());
            if (at == raw.end()) {
                // Keep what may be the start of a marker that is still arriving.
                size_t keep = std::min(raw.size(), MARKER.size() - 1);
                // Example: `raw` ending in "XX_QZ" with no full marker keeps those five bytes. At
                // most seven bytes are kept, one fewer than the marker.
                raw.erase(raw.begin(), raw.end() - static_cast<long>(keep));
                return std::nullopt;
            }
            raw.erase(raw.begin(), at);
            // Twelve bytes are a whole acknowledgement, and enough of a data frame's head to read
            // its id and length.
            if (raw.size() < 12)
                return std::nullopt;
            // An id of zero marks an acknowledgement; its sequence number is at index 10 and its
            // check byte at index 11.
            if (raw[8] == 0) {
                bool valid = (raw[10] ^ 0x17) == raw[11];
                WireFrame ack{true, 0, raw[10], {}};
                raw.erase(raw.begin(), raw.begin() + (valid ? 12 : 1));
                if (valid)
                    return ack;
                continue;
            }
            // The length is stored low byte first: bytes 0x10 then 0x02 give 0x210, which is 528.
            size_t length = raw[10] | raw[11] << 8;
            if (length > 1023) {
                raw.erase(raw.begin());
                continue;
            }
            // A data frame takes 8 marker bytes, 4 header bytes, the payload and 1 check byte, so
            // 13 + length bytes in all.
            if (raw.size() < 13 + length)
                return std::nullopt;
            // XOR over the whole frame including its check byte; frameBytes makes that zero.
            uint8_t check = 0;
            for (size_t i = 0; i < 13 + length; ++i)
                check ^= raw[i];
            if (check != 0) {
                raw.erase(raw.begin());
                continue;
            }
            WireFrame frame{false, raw[8], raw[9],
                            Bytes(raw.begin() + 12, raw.begin() + 12 + length)};
            raw.erase(raw.begin(), raw.begin() + 13 + static_cast<long>(length));
            return frame;
        }
    }

    int fd = -1;
};

// The first `count` bytes of a stream read so far (fewer when fewer came) as text.
std::string firstBytes(const Bytes& bytes, size_t count) {
    // Stops at the end of what was read, so a short stream gives a shorter string instead of
    // reading past its end.
    return std::string(bytes.begin(),
                       bytes.begin() + static_cast<std::ptrdiff_t>(std::min(count, bytes.size())));
}

// Lowercase hex, two digits per byte, high nibble first: {0x0a, 0xff} gives "0aff", the form the
// board's log and its image command are compared with.
std::string hex(const Bytes& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (uint8_t byte : bytes) {
        text += digits[byte >> 4];
        text += digits[byte & 15];
    }
    return text;
}

// A climate-control record of 216 bytes whose u64 timestamp sits at its end.
Bytes settingsRecord(uint64_t timestamp) {
    // Bytes 0 to 207 get the pattern i * 13 kept to its low byte (i = 20 gives 260, stored as 4),
    // so a payload copied out of order would not match. Bytes 208 to 215 hold the timestamp in
    // host byte order.
    Bytes record(216);
    for (size_t i = 0; i < 208; ++i)
        record[i] = static_cast<uint8_t>(i * 13);
    std::memcpy(record.data() + 208, &timestamp, sizeof timestamp);
    return record;
}

// Each test starts its own board-sim in a fresh sandbox; `line` is the test's end of the board's
// serial line.
class BoardSimTest : public ::testing::Test {
protected:
    // The line can only be opened once the board exists, because the board names its terminal. The
    // baud test passes false for `fast`; every other start keeps the default.
    void start(std::vector<std::string> arguments = {"--version", "sim-1.0"}, bool fast = true) {
        board.emplace(sandbox.dir(), std::move(arguments), fast);
        line.emplace(board->ttyPath());
    }

    // Writes the sandbox's copies of the sysfs GPIO files, direction first and then value; the
    // board's mode follows these writes.
    void writeGpio(int pin, const std::string& direction, int value) {
        std::string base = "/sys/class/gpio/gpio" + std::to_string(pin) + "/";
        sandbox.writeFile(base + "direction", direction);
        sandbox.writeFile(base + "value", std::to_string(value));
    }

    // Waits for the board's state while reading the line, so that the board never holds
    // back for want of a reader.
    bool waitReading(const std::function<bool(const nlohmann::json&)>& predicate) {
        auto deadline = Clock::now() + 10s;
        while (!predicate(board->state())) {
            if (Clock::now() > deadline)
                return false;
            // Each wait step reads for up to 10 ms, keeping the terminal drained while the state
            // is polled.
            line->pump(10ms);
        }
        return true;
    }

    bool waitForMode(const std::string& mode) {
        return board->waitForState([&](const nlohmann::json& s) { return s["mode"] == mode; });
    }

    // Puts the board into its bootloader the way the firmware upload does.
    void resetIntoBootloader() {
        writeGpio(7, "out", 0);
        writeGpio(21, "out", 0);
        ASSERT_TRUE(waitForMode("reset"));
        writeGpio(7, "out", 1);
        ASSERT_TRUE(waitForMode("bootloader"));
        writeGpio(21, "out", 1);
    }

    // Sends one byte to the bootloader and returns its echo, if one comes within `wait`.
    std::optional<uint8_t> echoOf(uint8_t byte, std::chrono::milliseconds wait = 2s) {
        // Earlier bytes in the buffer are discarded first, so the first byte to arrive after the
        // write counts as the echo; any further bytes stay in `raw`.
        line->raw.clear();
        line->write({byte});
        auto deadline = Clock::now() + wait;
        while (line->raw.empty() && Clock::now() < deadline)
            line->pump(5ms);
        if (line->raw.empty())
            return std::nullopt;
        uint8_t echo = line->raw.front();
        line->raw.erase(line->raw.begin());
        return echo;
    }

    void TearDown() override {
        line.reset();
        // A clean exit also means no sanitizer finding in the simulator.
        if (board) {
            EXPECT_EQ(board->stop(), 0) << board->consoleLog();
        }
    }

    Sandbox sandbox;
    std::optional<BoardSimClient> board;
    std::optional<TestLine> line;
};

// Two good frames, one with a spoiled check byte, then a good one: the board acknowledges and logs
// only the three intact frames, and a later status report carries the settings timestamp and
// pairing checksum it took.
TEST_F(BoardSimTest, AcknowledgesIntactFramesLogsThemAndReportsWhatItHolds) {
    start();
    const uint64_t stamp = 1234567890123ULL;
    Pairing pairing{0x11, 0x2200, 0x330000, 0x44000000, 0x55, 0x6600};
    // The status is expected to report the XOR of the six pairing fields.
    uint32_t checksum = 0x11 ^ 0x2200 ^ 0x330000 ^ 0x44000000 ^ 0x55 ^ 0x6600;
    // The count of commands received so far is the log index where this test's frames begin.
    uint64_t firstLog = board->state()["commands_received"];

    line->send(CMD_SETTINGS, 0, settingsRecord(stamp));
    line->send(CMD_PAIRING, 1, bytesOf(pairing));
    Bytes broken = frameBytes(CMD_POLL_A, 2, {});
    broken[12] ^= 0x01;  // the checksum no longer matches
    line->write(broken);
    line->send(CMD_POLL_B, 3);
    // Acknowledgements are awaited in order; sawAck(2) then checks that none for 2 was among the
    // frames parsed on the way.
    ASSERT_TRUE(line->nextAck(0));
    ASSERT_TRUE(line->nextAck(1));
    ASSERT_TRUE(line->nextAck(3));
    EXPECT_FALSE(line->sawAck(2));

    auto entries = board->log(firstLog);
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0]["id"], CMD_SETTINGS);
    EXPECT_EQ(entries[0]["seq"], 0);
    EXPECT_EQ(entries[0]["payload"], hex(settingsRecord(stamp)));
    EXPECT_EQ(entries[1]["id"], CMD_PAIRING);
    EXPECT_EQ(entries[1]["payload"], hex(bytesOf(pairing)));
    EXPECT_EQ(entries[2]["id"], CMD_POLL_B);
    EXPECT_EQ(entries[2]["seq"], 3);
    // The logged time must exceed 1,500,000,000,000 ms, far more than any count from the board's
    // own start.
    EXPECT_GT(entries[2]["time_ms"].get<uint64_t>(), 1500000000000ULL);
    EXPECT_FALSE(entries[1]["duplicate"].get<bool>());

    // The service repeats its last frame when the acknowledgement got lost: acknowledged
    // again, logged as a duplicate, not taken a second time.
    line->send(CMD_POLL_B, 3);
    // Clearing `seen` leaves it holding only what follows the repeat.
    line->seen.clear();
    ASSERT_TRUE(line->nextAck(3));
    // The repeat must be the log entry right after the original, numbered n + 1.
    auto repeated = board->waitForCommand(CMD_POLL_B, entries[2]["n"].get<uint64_t>() + 1);
    ASSERT_TRUE(repeated);
    EXPECT_TRUE((*repeated)["duplicate"].get<bool>());

    // Status reports from before the board applied both records do not match; the search goes on
    // until one does or 10 s pass.
    auto report = line->next([&](const WireFrame& f) {
        if (f.ack || f.id != CMD_CONTROL_STATUS)
            return false;
        auto status = recordOf<ControlStatus>(f.payload);
        return status.settings_timestamp == stamp && status.pairing_checksum == checksum;
    });
    EXPECT_TRUE(report) << "no status carried the timestamp and checksum the board took";
}

TEST_F(BoardSimTest, AnswersClockAndFirmwareVersionRequests) {
    start({"--version", "sim 7.1 beta"});
    const uint64_t setTo = 1600000000000ULL;
    // The clock is set in milliseconds and then read back; the reading must lie within 10 s after
    // the value set.
    line->send(CMD_SET_TIME, 0, bytesOf(Time{setTo}));
    line->send(CMD_GET_TIME, 1);
    auto time = line->nextData(CMD_TIME);
    ASSERT_TRUE(time);
    uint64_t reported = recordOf<Time>(time->payload).time;
    EXPECT_GE(reported, setTo);
    EXPECT_LT(reported, setTo + 10000);

    line->send(CMD_FIRMWARE_VERSION, 2);
    auto version = line->nextData(CMD_FIRMWARE_VERSION);
    ASSERT_TRUE(version);
    EXPECT_EQ(std::string(version->payload.begin(), version->payload.end()), "sim 7.1 beta");
}

TEST_F(BoardSimTest, TakesItsDefaultVersionFromTheVersionFile) {
    struct Case {
        std::string content;
        std::optional<std::string> version;  // none: board-sim refuses to start
    };
    // A version given as a string is taken; a number, or text that is not JSON, makes the
    // constructor throw.
    const std::vector<Case> cases = {
        {R"({"version":"2.0.1"})", "2.0.1"},
        {R"({"version":2})", std::nullopt},
        {"not json", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.content);
        sandbox.writeFile("/fwversion.json", c.content);
        std::vector<std::string> arguments = {"--fwversion-file", sandbox.path("/fwversion.json")};
        if (!c.version) {
            EXPECT_THROW(BoardSimClient(sandbox.dir(), arguments), std::runtime_error);
            continue;
        }
        start(arguments);
        line->send(CMD_FIRMWARE_VERSION, 0);
        auto version = line->nextData(CMD_FIRMWARE_VERSION);
        ASSERT_TRUE(version);
        EXPECT_EQ(std::string(version->payload.begin(), version->payload.end()), *c.version);
        // Each good case stops its own board, so the next case, and TearDown after the last, start
        // with no board.
        line.reset();
        EXPECT_EQ(board->stop(), 0);
        board.reset();
    }
}

TEST_F(BoardSimTest, ResendsItsFrameWithTheSameSequenceUntilAcknowledged) {
    start();
    // Without acknowledgements the board sends the same frame again with the same sequence number,
    // id and payload. Once it is acknowledged, the next frame carries the sequence number plus
    // one, kept to a byte.
    line->acknowledge = false;
    auto first = line->next([](const WireFrame& f) { return !f.ack; });
    ASSERT_TRUE(first);
    auto again = line->next([](const WireFrame& f) { return !f.ack; });
    ASSERT_TRUE(again);
    EXPECT_EQ(again->seq, first->seq);
    EXPECT_EQ(again->id, first->id);
    EXPECT_EQ(again->payload, first->payload);

    line->write(ackBytes(first->seq));
    line->seen.clear();
    auto following = line->next([&](const WireFrame& f) { return !f.ack && f.seq != first->seq; });
    ASSERT_TRUE(following);
    // The cast keeps the number to a byte: seq 255 is followed by 0.
    EXPECT_EQ(following->seq, static_cast<uint8_t>(first->seq + 1));
    EXPECT_GE(board->state()["resends"].get<int>(), 1);
}

TEST_F(BoardSimTest, SendsTheReportsTheControlChannelTriggers) {
    start();
    struct Case {
        std::string control;
        uint8_t id;
        Bytes payload;
    };
    // The "messages" value goes out as two bytes, low first, and "send" takes an id and a payload
    // in hex. A value over 0xFFFF and an unknown command are both refused with an exception.
    const std::vector<Case> cases = {
        {"messages 0x0041", CMD_MESSAGES, {0x41, 0x00}},
        {"power-cycle", CMD_POWER_CYCLE, {}},
        {"factory-reset", CMD_FACTORY_RESET, {}},
        {"send 25 0700000034120000", CMD_BINDING_INFO, {7, 0, 0, 0, 0x34, 0x12, 0, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.control);
        board->command(c.control);
        EXPECT_TRUE(line->next(
            [&](const WireFrame& f) { return !f.ack && f.id == c.id && f.payload == c.payload; }));
    }
    EXPECT_THROW(board->command("messages 0x10000"), std::runtime_error);
    EXPECT_THROW(board->command("no-such-command"), std::runtime_error);
}

TEST_F(BoardSimTest, SequenceFaultsRenumberAndRepeatItsFrames) {
    start();
    // Makes the board number a frame 255, so the wrap to 0 shows on the frame after it.
    board->command("seq 255");
    auto last = line->next([](const WireFrame& f) { return !f.ack && f.seq == 255; });
    ASSERT_TRUE(last);
    auto wrapped = line->next([](const WireFrame& f) { return !f.ack; });
    ASSERT_TRUE(wrapped);
    EXPECT_EQ(wrapped->seq, 0) << "the board's numbering wraps from 255 to 0";

    // A repeated frame is the last acknowledged one, sequence number and all.
    ASSERT_TRUE(board->waitForState(
        [](const nlohmann::json& s) { return s["frames_acknowledged"].get<int>() >= 2; }));
    // The frames seen so far are copied before `seen` is cleared, so the repeat is matched against
    // frames sent before the command.
    std::vector<WireFrame> history = line->seen;
    line->seen.clear();
    board->command("repeat-last");
    auto repeat = line->next([&](const WireFrame& f) {
        if (f.ack)
            return false;
        for (const auto& earlier : history) {
            if (!earlier.ack && earlier.seq == f.seq && earlier.id == f.id &&
                earlier.payload == f.payload) {
                return true;
            }
        }
        return false;
    });
    EXPECT_TRUE(repeat);
}

TEST_F(BoardSimTest, WithheldAcknowledgementsAndIncomingByteFaults) {
    start();
    // With one acknowledgement withheld, the frame with seq 0 gets no answer while seq 1 does, and
    // the board counts one withheld.
    board->command("withhold-acks 1");
    line->send(CMD_POLL_A, 0);
    line->send(CMD_POLL_B, 1);
    ASSERT_TRUE(line->nextAck(1));
    EXPECT_FALSE(line->sawAck(0));
    EXPECT_EQ(board->state()["acks_withheld"], 1);

    // A frame sent while every incoming byte is dropped or damaged never arrives; one sent
    // after the fault is lifted does.
    line->acknowledge = false;
    uint8_t seq = 2;
    for (const std::string fault : {"drop", "corrupt"}) {
        SCOPED_TRACE(fault);
        board->command(fault + " 1 in");
        // The fault is lifted only once the board has counted every byte of the spoiled frame, so
        // none of that frame can arrive after the lift.
        uint64_t logged = board->state()["commands_received"];
        uint64_t before = board->state()["bytes_in"];
        Bytes frame = frameBytes(CMD_DOSE, seq++, Bytes(24, 1));
        line->write(frame);
        ASSERT_TRUE(board->waitForState([&](const nlohmann::json& s) {
            return s["bytes_in"].get<uint64_t>() >= before + frame.size();
        }));
        board->command(fault + " 0");
        line->send(CMD_CALIBRATE_PH7, seq);
        ASSERT_TRUE(line->nextAck(seq++));
        // Only entries logged since `logged` count: the spoiled frame must be missing and the
        // frame sent afterwards present.
        auto entries = board->log(logged);
        ASSERT_EQ(entries.size(), 1u) << "only the frame sent after the fault was lifted";
        EXPECT_EQ(entries[0]["id"], CMD_CALIBRATE_PH7);
    }
}

TEST_F(BoardSimTest, OutgoingFaultsAndSilenceStopItsFrames) {
    start();
    // Counts frame attempts, first sends and resends together, from the board's own counters.
    auto attempts = [](const nlohmann::json& s) {
        return s["frames_sent"].get<uint64_t>() + s["resends"].get<uint64_t>();
    };
    for (const std::string fault : {"corrupt", "drop"}) {
        SCOPED_TRACE(fault);
        board->command(fault + " 1 out");
        // Once a frame has started under the fault, everything before it is on the line.
        uint64_t start = attempts(board->state());
        ASSERT_TRUE(waitReading([&](const nlohmann::json& s) { return attempts(s) > start; }));
        // Bytes of frames that went out before the fault are thrown away here, so only bytes sent
        // under the fault remain to be parsed.
        line->forget();
        line->seen.clear();
        start = attempts(board->state());
        // Two whole attempts under the fault must pass, read as they come, with no frame among
        // them.
        ASSERT_TRUE(waitReading([&](const nlohmann::json& s) { return attempts(s) >= start + 2; }));
        EXPECT_FALSE(line->next([](const WireFrame& f) { return !f.ack; }, 0ms))
            << "a frame got through while every outgoing byte was " << fault << "ed";
        board->command(fault + " 0 out");
        EXPECT_TRUE(line->next([](const WireFrame& f) { return !f.ack; }));
    }

    board->command("silence on");
    // Drains the line until 20 ms pass without a byte, so bytes sent before silence took effect
    // are gone.
    while (line->pump(20ms) > 0) {
    }
    uint64_t produced = board->state()["bytes_out"];
    EXPECT_EQ(line->pump(300ms), 0u) << "a silent board sends nothing, not even filler";
    EXPECT_EQ(board->state()["bytes_out"].get<uint64_t>(), produced);
    board->command("silence off");
    EXPECT_GT(line->pump(2000ms), 0u);
}

TEST_F(BoardSimTest, HeldFramesWaitWhileAcknowledgementsGoOut) {
    start({"--version", "sim 7.1 beta"});
    board->command("hold-frames on");
    line->send(CMD_FIRMWARE_VERSION, 0);
    ASSERT_TRUE(line->nextAck(0)) << "a board holding its frames still acknowledges";
    // Half a second without the answer, while acknowledgements still come, shows the answer is
    // held rather than sent.
    EXPECT_FALSE(line->nextData(CMD_FIRMWARE_VERSION, 500ms)) << "a held answer went out";
    EXPECT_TRUE(board->state()["hold_frames"].get<bool>());

    board->command("hold-frames off");
    auto version = line->nextData(CMD_FIRMWARE_VERSION);
    ASSERT_TRUE(version) << "the held answer never went out";
    EXPECT_EQ(std::string(version->payload.begin(), version->payload.end()), "sim 7.1 beta");
}

TEST_F(BoardSimTest, ReportsDevicesOnlyWhileDiscoveryIsOn) {
    // Two devices are given as type:address. Each report's type must match its address, repeats
    // are allowed, and the loop ends once both addresses were seen.
    start({"--version", "sim-1.0", "--device", "7:0x1234", "--device", "8:0x5678"});
    line->send(CMD_ENABLE_DISCOVERY, 0);
    std::vector<uint32_t> addresses;
    while (addresses.size() < 2) {
        auto frame = line->nextData(CMD_BINDING_INFO);
        ASSERT_TRUE(frame);
        auto info = recordOf<BindingInfo>(frame->payload);
        EXPECT_EQ(info.type, info.address == 0x1234 ? 7u : 8u);
        if (std::find(addresses.begin(), addresses.end(), info.address) == addresses.end()) {
            addresses.push_back(info.address);
        }
    }
    line->send(CMD_DISABLE_DISCOVERY, 1);
    ASSERT_TRUE(line->nextAck(1));
    ASSERT_TRUE(board->waitForState([](const nlohmann::json& s) { return !s["discovery"]; }));
    // A report queued before the switch may still be on its way behind the next status;
    // after two status reports, two more (many discovery intervals) pass without one.
    ASSERT_TRUE(line->nextData(CMD_CONTROL_STATUS));
    ASSERT_TRUE(line->nextData(CMD_CONTROL_STATUS));
    line->seen.clear();
    ASSERT_TRUE(line->nextData(CMD_CONTROL_STATUS));
    ASSERT_TRUE(line->nextData(CMD_CONTROL_STATUS));
    for (const auto& frame : line->seen)
        EXPECT_NE(frame.id, CMD_BINDING_INFO);
}

TEST_F(BoardSimTest, StatusIsPlausibleChangesSlowlyAndCanBePinned) {
    start();
    std::vector<ControlStatus> reports;
    while (reports.size() < 3) {
        auto frame = line->nextData(CMD_CONTROL_STATUS);
        ASSERT_TRUE(frame);
        reports.push_back(recordOf<ControlStatus>(frame->payload));
    }
    // Every report must lie in plausible ranges, and is_day must be exactly 0 or 1.
    for (const auto& s : reports) {
        EXPECT_TRUE(s.temperature > 5 && s.temperature < 45) << s.temperature;
        EXPECT_TRUE(s.humidity > 10 && s.humidity < 99) << s.humidity;
        EXPECT_TRUE(s.co2 >= 300 && s.co2 <= 3000) << s.co2;
        EXPECT_TRUE(s.is_day == 0.0f || s.is_day == 1.0f);
        EXPECT_GE(s.fan_rpm, 0.0f);
    }
    // The three reports differ in temperature, but by less than one degree from first to last.
    EXPECT_NE(reports.front().temperature, reports.back().temperature);
    EXPECT_LT(std::fabs(reports.front().temperature - reports.back().temperature), 1.0f);

    // Temperature is pinned before the timestamp, so the first report that carries timestamp 99
    // already carries the pinned temperature.
    board->command("status temperature 31.5");
    board->command("status settings_timestamp 99");
    auto pinned = line->next([](const WireFrame& f) {
        return !f.ack && f.id == CMD_CONTROL_STATUS &&
               recordOf<ControlStatus>(f.payload).settings_timestamp == 99;
    });
    ASSERT_TRUE(pinned);
    EXPECT_EQ(recordOf<ControlStatus>(pinned->payload).temperature, 31.5f);
    EXPECT_THROW(board->command("status no_such_field 1"), std::runtime_error);
}

// A fan switched off runs down and stops; a stopped fan sends no tacho pulses, so its speed is
// 0, never the noise of a running fan beside an output of 0.
TEST_F(BoardSimTest, AStoppedFanReportsNoSpeed) {
    start();
    // Every byte is zero except the timestamp at offset 208.
    Bytes allOff(216);  // a climate record with every output switched off
    const uint64_t stamp = 42;
    std::memcpy(allOff.data() + 208, &stamp, sizeof stamp);
    line->send(CMD_SETTINGS, 0, allOff);
    ASSERT_TRUE(line->nextAck(0));
    int stoppedReports = 0;
    // Only reports with the fan output at 0 count, and each of the ten must show 0 rpm; reports
    // while the output is still above 0 are passed over.
    while (stoppedReports < 10) {
        auto frame = line->nextData(CMD_CONTROL_STATUS);
        ASSERT_TRUE(frame);
        const auto status = recordOf<ControlStatus>(frame->payload);
        if (status.fan_out == 0.0f) {
            EXPECT_EQ(status.fan_rpm, 0.0f);
            ++stoppedReports;
        }
    }
}

TEST_F(BoardSimTest, PowerCutSilencesTheBoardAndPowerOnBringsABootReport) {
    start();
    ASSERT_TRUE(line->nextData(CMD_CONTROL_STATUS));
    uint64_t boots = board->state()["boots"];

    // The control link's power cycle: 19 high, UART and reset lines low, then back.
    writeGpio(19, "out", 1);
    writeGpio(7, "out", 0);
    writeGpio(21, "out", 0);
    ASSERT_TRUE(waitForMode("off"));
    // Bytes sent before the power went off are dropped, and the command count marks where any
    // frame logged while off would start.
    line->forget();
    uint64_t logged = board->state()["commands_received"];
    line->send(CMD_GET_TIME, 0);
    EXPECT_EQ(line->pump(300ms), 0u) << "a board without power sends nothing";
    writeGpio(19, "out", 0);
    writeGpio(7, "out", 1);
    writeGpio(21, "out", 1);

    // After power returns, the first messages frame must carry exactly the booted flag, and the
    // boot count rises by one.
    auto booted = line->nextData(CMD_MESSAGES);
    ASSERT_TRUE(booted);
    EXPECT_EQ(recordOf<Messages>(booted->payload).flags, MSG_BOARD_BOOTED);
    auto state = board->state();
    EXPECT_EQ(state["mode"], "app");
    EXPECT_EQ(state["boots"].get<uint64_t>(), boots + 1);
    EXPECT_TRUE(board->log(logged).empty()) << "nothing was received while off";
}

// The directions "high" and "low" make a line an output at that level in one write; the value
// file then holds whatever it held before and counts for nothing.
TEST_F(BoardSimTest, LinesSetHighOrLowInOneWriteDriveTheBoard) {
    start();
    ASSERT_TRUE(line->nextData(CMD_CONTROL_STATUS));
    // Each step writes a stale value at the level opposite to its direction, so a board that took
    // the value file would land in the wrong mode; `described` is the board's own text for the
    // pin.
    const struct {
        int pin;
        const char* direction;
        int staleValue;
        const char* mode;
        const char* described;
    } steps[] = {
        {19, "high", 0, "off", "out 1"},
        {19, "low", 1, "app", "out 0"},
        {7, "low", 1, "reset", "out 0"},
        {7, "high", 0, "app", "out 1"},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(std::to_string(step.pin) + " " + step.direction);
        writeGpio(step.pin, step.direction, step.staleValue);
        EXPECT_TRUE(waitForMode(step.mode));
        EXPECT_EQ(board->state()["gpio"][std::to_string(step.pin)], step.described);
    }
}

TEST_F(BoardSimTest, BootloaderEchoesTheUploadAndRunsTheNewImage) {
    start();
    // The image is text that starts with a VERSION line; its size, 20 + 18 + 200 = 238 bytes here,
    // goes into the upload header.
    std::string text = "VERSION=9.9.9-test\r\n:10000000DEADBEEF\n";
    for (int i = 0; i < 200; ++i)
        text += static_cast<char>('A' + i % 26);
    Bytes image(text.begin(), text.end());

    resetIntoBootloader();
    // At the application's 9600 baud the bootloader's echo is garbage.
    auto wrongSpeed = echoOf('_');
    ASSERT_TRUE(wrongSpeed);
    EXPECT_NE(*wrongSpeed, '_');
    // The real upload starts from a freshly entered bootloader at 19200 baud, with anything
    // already buffered forgotten.
    resetIntoBootloader();
    line->setSpeed(B19200);
    line->forget();

    // Four start bytes, then the image size high byte first: 238 gives 0x00, 0xEE.
    Bytes upload = {'_',
                    'Q',
                    'Z',
                    'R',
                    static_cast<uint8_t>(image.size() >> 8),
                    static_cast<uint8_t>(image.size() & 0xFF)};
    upload.insert(upload.end(), image.begin(), image.end());
    // Every byte is sent alone and its echo awaited, up to 2 s, before the next one goes.
    for (size_t i = 0; i < upload.size(); ++i) {
        auto echo = echoOf(upload[i]);
        ASSERT_TRUE(echo) << "no echo of byte " << i;
        ASSERT_EQ(*echo, upload[i]) << "byte " << i;
    }
    Bytes final;
    // The four bytes after the last echo are the final handshake, read one at a time as they
    // arrive.
    while (final.size() < 4) {
        auto deadline = Clock::now() + 2s;
        while (line->raw.empty() && Clock::now() < deadline)
            line->pump(5ms);
        ASSERT_FALSE(line->raw.empty()) << "no final handshake";
        final.push_back(line->raw.front());
        line->raw.erase(line->raw.begin());
    }
    EXPECT_EQ(std::string(final.begin(), final.end()), "_QZR");

    ASSERT_TRUE(waitForMode("app"));
    EXPECT_EQ(board->state()["image_size"], image.size());
    line->setSpeed(B9600);
    line->forget();
    line->send(CMD_FIRMWARE_VERSION, 0);
    auto version = line->nextData(CMD_FIRMWARE_VERSION);
    ASSERT_TRUE(version);
    // The reported version is the VERSION line without its line end, and the image command returns
    // the stored image in hex.
    EXPECT_EQ(std::string(version->payload.begin(), version->payload.end()), "9.9.9-test");
    EXPECT_EQ(board->command("image").at(0), hex(image));
}

TEST_F(BoardSimTest, BytesThatBeginNoUploadDoNotKeepTheBootloaderWaiting) {
    start();
    resetIntoBootloader();
    line->setSpeed(B19200);
    const uint64_t boots = board->state()["boots"];
    // A peer that answers every byte it hears, as the service's link does, is never silent
    // for the bootloader's timeout (1 s here).
    bool started = false;
    // One byte every 100 ms keeps the line busy for up to PATIENT_WAIT_MS, and the echoes are
    // forgotten so nothing builds up; the board must start its firmware anyway.
    for (int sent = 0; sent < test::PATIENT_WAIT_MS / 100 && !started; ++sent) {
        line->write({'X'});
        line->forget();
        std::this_thread::sleep_for(100ms);
        started = board->state()["mode"] == "app";
    }
    ASSERT_TRUE(started) << "the bootloader never started the firmware";
    EXPECT_EQ(board->state()["boots"].get<uint64_t>(), boots + 1);
}

TEST_F(BoardSimTest, BootloaderFaultsSpoilOneUploadEach) {
    start();
    // A 16-byte image behind the 6-byte header makes 22 bytes, with the size given as 0, 16.
    Bytes image = {'V', 'E', 'R', 'S', 'I', 'O', 'N', '=', '2', '\n', 1, 2, 3, 4, 5, 6};
    Bytes upload = {'_', 'Q', 'Z', 'R', 0, static_cast<uint8_t>(image.size())};
    upload.insert(upload.end(), image.begin(), image.end());
    struct Case {
        std::string fault;
        std::optional<size_t> wrongEchoAt;  // index into `upload`
        bool silent;
        bool finalHandshake;
    };
    // The "echo" case expects a wrong echo at index 8, the third image byte; "silent" expects no
    // echo within 300 ms. Each case stops at its first sign of failure.
    const std::vector<Case> cases = {
        {"boot-fault echo 3", 6 + 2, false, false},
        {"boot-fault no-final", std::nullopt, false, false},
        {"boot-fault silent", std::nullopt, true, false},
        {"boot-fault none", std::nullopt, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fault);
        board->command(c.fault);
        resetIntoBootloader();
        line->setSpeed(B19200);
        line->forget();
        bool failed = false;
        for (size_t i = 0; i < upload.size() && !failed; ++i) {
            auto echo = echoOf(upload[i], c.silent ? 300ms : 2s);
            if (c.silent) {
                EXPECT_FALSE(echo);
                failed = true;
            } else if (c.wrongEchoAt && i == *c.wrongEchoAt) {
                ASSERT_TRUE(echo);
                EXPECT_NE(*echo, upload[i]);
                failed = true;
            } else {
                ASSERT_TRUE(echo);
                ASSERT_EQ(*echo, upload[i]) << "byte " << i;
            }
        }
        EXPECT_EQ(failed, c.silent || c.wrongEchoAt.has_value());
        // The first four bytes after the upload (as many as came): the board's answer when the
        // upload ended well. What the board sends once it has left its bootloader comes after
        // them and is no concern here.
        if (!failed && c.finalHandshake) {
            const auto deadline = Clock::now() + test::LOADED_MACHINE_ROOM;
            while (line->raw.size() < 4 && Clock::now() < deadline)
                line->pump(5ms);
            EXPECT_EQ(firstBytes(line->raw, 4), "_QZR");
        }
        // The board leaves its bootloader by itself when the upload stops.
        ASSERT_TRUE(waitForMode("app"));
        // Without the final handshake, the first bytes after the board is back in its application
        // must not be the handshake.
        if (!failed && !c.finalHandshake) {
            line->pump(5ms);
            EXPECT_NE(firstBytes(line->raw, 4), "_QZR");
        }
        // Only the complete upload changes the version, to the one on the image's VERSION line;
        // the other cases keep the start-up version.
        EXPECT_EQ(board->state()["version"], c.finalHandshake ? "2" : "sim-1.0");
        line->setSpeed(B9600);
    }
}

TEST_F(BoardSimTest, WritesSandboxImagesOfTheRequestedSize) {
    sandbox.writeFile("/fwversion.json", R"({"version":"4.0-rc1"})");
    const std::string fromFile = "--fwversion-file " + sandbox.path("/fwversion.json");
    struct Case {
        size_t size;
        std::string versionArguments;
        std::string version;  // empty: no image can be made
    };
    const std::vector<Case> cases = {
        {105, "--version 3.1.4", "3.1.4"},
        {4096, fromFile, "4.0-rc1"},
        {20, "--version 3.1.4", ""},
        {65536, "--version 3.1.4", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        // The old image is removed first, so a case that writes nothing cannot pass on the file
        // left by the case before.
        std::string path = sandbox.path("/qzr/res/firmware.hex");
        ::unlink(path.c_str());
        std::string command = std::string(VT_BINARY_DIR) + "/board-sim --write-image " + path +
                              " " + c.versionArguments + " --image-size " + std::to_string(c.size) +
                              " 2>/dev/null";
        int status = std::system(command.c_str());
        ASSERT_TRUE(WIFEXITED(status));
        // Sizes 20 and 65536 are refused with a nonzero exit; the other sizes give an image of
        // exactly that size.
        EXPECT_EQ(WEXITSTATUS(status) == 0, !c.version.empty());
        if (c.version.empty())
            continue;
        std::string image = sandbox.readFile("/qzr/res/firmware.hex");
        EXPECT_EQ(image.size(), c.size);
        EXPECT_EQ(image.rfind("VERSION=" + c.version + "\n", 0), 0u);
        // The image ends with the Intel HEX end-of-file record.
        EXPECT_EQ(image.substr(image.size() - 12), ":00000001FF\n");
    }
}

TEST_F(BoardSimTest, PacesItsBytesLikeA9600BaudLine) {
    // Passing false starts the board without its fast setting, so its bytes go out at line pace.
    start({"--version", "sim-1.0"}, false);
    line->pump(100ms);
    line->forget();
    auto begin = Clock::now();
    size_t total = 0;
    while (total < 480) {
        // The stream has to keep flowing: 480 bytes must arrive within 5 s.
        ASSERT_LT(Clock::now() - begin, 5s) << "the board sends bytes all the time";
        total += line->pump(100ms);
    }
    // 480 bytes at 960 a second take 0.5 s; allowing 96 bytes, or 0.1 s, already under way, at
    // least 0.4 s must pass.
    double seconds = std::chrono::duration<double>(Clock::now() - begin).count();
    // 960 bytes per second, with room for the bytes that were already under way.
    EXPECT_GE(seconds, (480.0 - 96.0) / 960.0);
}

}  // namespace
}  // namespace vt::test
