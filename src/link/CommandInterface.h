#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <iostream>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "link/BoardProtocol.h"
#include "link/ReceiveState.h"
#include "link/SendBuffer.h"
#include "link/WakeSignal.h"

namespace vt {

// Receives the payload of one of the board's packets; the bytes are valid during the call only.
using CommandHandler = std::function<void(const uint8_t* payload, uint16_t length)>;

// The framed serial link to the climate board. A reader thread exchanges bytes with the board
// one for one: for every byte the board sends, one byte goes back (a frame byte, a gap byte or
// the filler "X"), so the board paces the link. While a command or an acknowledgement is on
// its way the reader waits on the port and answers each byte as it comes; otherwise it
// answers what arrived every IDLE_PAUSE, which saves most of its wake-ups on an idle line. Commands
// are queued and go out one at a time; each one stays in flight, resent every period, until the
// board acknowledges it. The board's frames are acknowledged and handed to the handler registered
// for their id; a handler that throws is reported and the link goes on.
class CommandInterface {
public:
    static constexpr const char* DEVICE = "/dev/ttyS0";
    static constexpr std::chrono::milliseconds RESEND_PERIOD{1000};
    // The longest the reader leaves the board's bytes unanswered while nothing is to be sent.
    static constexpr std::chrono::milliseconds IDLE_PAUSE{20};

    // `device` is a device path (rooted by the platform seam when the port is opened);
    // `resendPeriod` is how long an unacknowledged command waits before it goes out again.
    explicit CommandInterface(std::string device = DEVICE,
                              std::chrono::milliseconds resendPeriod = RESEND_PERIOD);
    ~CommandInterface();
    CommandInterface(const CommandInterface&) = delete;
    CommandInterface& operator=(const CommandInterface&) = delete;

    // Opens and configures the port and queues CMD_POLL_A. Throws a message text (const char*)
    // when the port cannot be opened or configured.
    void open();
    void close();

    // Queues a command with a copy of `length` bytes at `payload`; returns at once. A command
    // whose id is still queued is dropped. Throws std::invalid_argument for a payload that no
    // frame can carry (more than 1023 bytes, or bytes promised at a null pointer).
    void send(COMMAND_IDS id, const void* payload, uint16_t length);

    void registerHandler(COMMAND_IDS id, CommandHandler handler);

    // Registers `f` to receive the payload of `id` as a T. A payload whose size is not T's
    // is reported and not handed on.
    template <typename T, typename F>
    void on(COMMAND_IDS id, F&& f) {
        static_assert(std::is_trivially_copyable_v<T>, "records are copied byte for byte");
        registerHandler(id, [callable = std::decay_t<F>(std::forward<F>(f))](
                                const uint8_t* payload, uint16_t length) mutable {
            if (length != sizeof(T)) {
                std::cout << "ERROR: Packet size mismatch! (remote:" << length
                          << " local:" << sizeof(T) << ") Check struct alignment!" << std::endl;
                return;
            }
            T record;
            std::memcpy(&record, payload, sizeof(T));
            callable(record);
        });
    }

private:
    enum class ReadResult { Bytes, Nothing, Failed, PortChanged };

    void readLoop();
    // True while a command waits, is in flight or an acknowledgement is going out.
    bool somethingToSend(bool commandQueued) const;
    void waitForPort(std::chrono::milliseconds bound);
    void exchangeAvailable(uint64_t pass);
    ReadResult readAvailable();
    bool portUnchanged();
    void writeAnswers();
    void writeAll(int fd);
    // Feeds one byte; true when it completed a frame whose handler ran.
    bool receive(uint8_t byte);
    // Runs a handler on the frame just received; prints what it throws.
    void callHandler(const CommandHandler& handler);
    uint8_t nextByte();
    // Rewinds the front command when its resend is due; true when a command is queued.
    bool checkResend();
    // Takes portLock for open or close; a reader waiting on the port under it gives way.
    std::unique_lock<std::mutex> claimPort();
    void closeLocked();

    // Guarded by portLock, like every call on it: the reader never touches a descriptor that
    // close has released. 0 means closed.
    int descriptor = 0;
    uint8_t txSeq = 0;
    uint8_t expectedSeq = 0;
    std::thread reader;
    std::atomic<bool> running{true};
    // Guards commandQueue and handlers; never held while a handler runs.
    std::mutex lock;
    ReceiveState receiveState;
    std::list<std::shared_ptr<SendBuffer>> commandQueue;
    std::list<std::shared_ptr<SendBuffer>> ackQueue;
    std::shared_ptr<SendBuffer> current;
    // The reader's pass: the port generation it began on, the bytes read and not yet handled
    // and the answers not yet written. Owned by the reader thread.
    uint64_t passGeneration = 0;
    std::vector<uint8_t> incoming;
    std::vector<uint8_t> answers;
    // The reader's note that the command queue had nothing new to send in this pass; it is
    // looked at again once a frame or an acknowledgement has come in.
    bool queueLooked = false;
    // The reader's wait found the port in error or hung up.
    bool portTrouble = false;
    // Shared so that a handler replaced while it runs stays alive until it returns.
    std::map<uint8_t, std::shared_ptr<CommandHandler>> handlers;

    const std::string device;
    const std::chrono::milliseconds resendPeriod;
    // Guards the descriptor and every system call on it. Counts opens and closes, so that a
    // pass of the reader that began on one opened port never goes on with the next one.
    std::mutex portLock;
    uint64_t portGeneration = 0;
    // Open and close calls waiting for portLock: the reader does not wait on the port under
    // it while one is waiting.
    std::atomic<int> portClaims{0};
    // Wakes the reader from its pause or its wait on the port: for a new command, open,
    // close and the end.
    WakeSignal wakeup;
};

}  // namespace vt
