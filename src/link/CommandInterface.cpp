#include "link/CommandInterface.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <stdexcept>
#include <utility>

#include "link/ExceptionText.h"
#include "platform/Platform.h"

namespace vt {
namespace {

constexpr auto READ_FAILED_PAUSE = std::chrono::milliseconds(50);
// While something is to be sent the reader waits on the port; the bound only matters for a
// silent board (the resend check) and for a port that went away underneath.
constexpr auto PORT_WAIT_BOUND = std::chrono::milliseconds(100);
// Open or close is waiting for the port: the reader steps aside for this long.
constexpr auto CLAIM_PAUSE = std::chrono::milliseconds(1);
// A port that takes no answer byte for this long drops the rest of the pass's answers.
constexpr auto WRITE_STALL_LIMIT = std::chrono::milliseconds(5000);
// Bytes taken from the port in one read; at 960 bytes/s an idle pass brings about 20.
constexpr size_t READ_CHUNK = 1024;
constexpr uint8_t FILLER = 0x58;  // "X"
constexpr int OPEN_POLLS = 5;

uint64_t nowMs() {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::system_clock::now().time_since_epoch())
                                     .count());
}

}  // namespace

CommandInterface::CommandInterface(std::string devicePath, std::chrono::milliseconds resendAfter)
    : device(std::move(devicePath)), resendPeriod(resendAfter) {
    reader = std::thread([this] { readLoop(); });
}

CommandInterface::~CommandInterface() {
    running = false;
    wakeup.raise();
    if (reader.joinable())
        reader.join();
    std::cout << "joined api cmd" << std::endl;
    close();
}

void CommandInterface::open() {
    {
        auto guard = claimPort();
        // Opening again without a close would otherwise lose the earlier descriptor.
        closeLocked();
        // Non-blocking: the reader takes what has arrived and never waits inside a read.
        int fd = ::open(platform::path(device).c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
        if (fd < 0)
            throw "Error opening serial port!";
        if (fd == 0) {
            // 0 marks a closed port, so a port that lands on a free standard input moves up.
            int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 1);
            ::close(fd);
            if (moved < 0)
                throw "Error opening serial port!";
            fd = moved;
        }
        descriptor = fd;
        ++portGeneration;
        std::cout << "SERIAL OPEN" << std::endl;

        // A port left in an unknown mode must not carry the link: it is released before the
        // error is thrown.
        termios tty{};
        if (::tcgetattr(descriptor, &tty) != 0) {
            closeLocked();
            throw "Error from tcgetattr";
        }
        tty.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR |
                                              ICRNL | IXON | IXANY | IXOFF);
        tty.c_oflag &= ~static_cast<tcflag_t>(OPOST | ONLCR);
        tty.c_cflag &= ~static_cast<tcflag_t>(PARENB | CSTOPB | CRTSCTS);
        tty.c_cflag |= CS8 | CREAD | CLOCAL;
        tty.c_lflag &= ~static_cast<tcflag_t>(ISIG | ICANON | ECHO | ECHOE | ECHONL);
        tty.c_cc[VTIME] = 10;
        tty.c_cc[VMIN] = 0;
        ::cfsetispeed(&tty, B9600);
        ::cfsetospeed(&tty, B9600);
        if (::tcsetattr(descriptor, TCSANOW, &tty) != 0) {
            closeLocked();
            throw "Error from tcsetattr";
        }
    }
    // The board expects a poll after every opening; one is enough while it is still queued.
    for (int i = 0; i < OPEN_POLLS; ++i)
        send(CMD_POLL_A, nullptr, 0);
}

void CommandInterface::close() {
    auto guard = claimPort();
    closeLocked();
}

std::unique_lock<std::mutex> CommandInterface::claimPort() {
    ++portClaims;
    wakeup.raise();
    std::unique_lock<std::mutex> guard(portLock);
    --portClaims;
    return guard;
}

void CommandInterface::closeLocked() {
    if (descriptor == 0)
        return;
    ::close(descriptor);
    descriptor = 0;
    ++portGeneration;
}

void CommandInterface::send(COMMAND_IDS id, const void* payload, uint16_t length) {
    if (length > MAX_PAYLOAD_SIZE) {
        throw std::invalid_argument("payload of " + std::to_string(length) +
                                    " bytes is longer than a frame carries");
    }
    if (length > 0 && payload == nullptr)
        throw std::invalid_argument("payload missing");

    std::lock_guard<std::mutex> guard(lock);
    for (const auto& queued : commandQueue) {
        if (queued->id == id) {
            std::cout << "DROPPING COMMAND ID:" << static_cast<unsigned>(id) << std::endl;
            return;
        }
    }
    const uint8_t seq = txSeq++;
    const bool wasEmpty = commandQueue.empty();
    commandQueue.push_back(SendBuffer::command(id, seq, payload, length));
    // The reader may be in its idle pause; the command goes out from the next byte on.
    if (wasEmpty)
        wakeup.raise();
}

void CommandInterface::registerHandler(COMMAND_IDS id, CommandHandler handler) {
    auto shared = std::make_shared<CommandHandler>(std::move(handler));
    std::lock_guard<std::mutex> guard(lock);
    handlers[id] = std::move(shared);
}

// One pass: the resend check, a wait (on the port while something is to be sent, otherwise
// a pause), then the bytes that have arrived are answered.
void CommandInterface::readLoop() {
    while (running) {
        uint64_t pass = 0;
        bool isOpen = false;
        {
            std::lock_guard<std::mutex> guard(portLock);
            isOpen = descriptor != 0;
            pass = portGeneration;
        }
        if (!isOpen) {
            wakeup.wait(IDLE_PAUSE);
            continue;
        }
        passGeneration = pass;
        const bool commandQueued = checkResend();
        // Bytes left over from a pass that a handler ended are answered without waiting.
        if (incoming.empty()) {
            if (somethingToSend(commandQueued))
                waitForPort(PORT_WAIT_BOUND);
            else
                wakeup.wait(IDLE_PAUSE);
        }
        if (running)
            exchangeAvailable(pass);
    }
}

bool CommandInterface::somethingToSend(bool commandQueued) const {
    return commandQueued || !ackQueue.empty() || (current && current->hasNext());
}

// Waits under portLock, so that close cannot release the descriptor meanwhile; open and close
// raise the wake-up and the reader gives way to them.
void CommandInterface::waitForPort(std::chrono::milliseconds bound) {
    std::unique_lock<std::mutex> guard(portLock);
    if (portClaims > 0 || descriptor == 0 || portGeneration != passGeneration) {
        guard.unlock();
        std::this_thread::sleep_for(CLAIM_PAUSE);
        return;
    }
    pollfd waits[2] = {{descriptor, POLLIN, 0}, {wakeup.descriptor(), POLLIN, 0}};
    if (::poll(waits, 2, static_cast<int>(bound.count())) <= 0)
        return;
    portTrouble = (waits[0].revents & (POLLERR | POLLHUP | POLLNVAL)) != 0;
    if ((waits[1].revents & POLLIN) != 0)
        wakeup.clear();
}

// What has arrived comes in one read and its answers go out in one write, one byte out for
// each byte in and in the same order, as if they went one at a time: the answers so far go
// out before a handler runs (it may hold the link or close the port). When a handler closes
// or reopens the port, the pass ends without answering the byte that completed its frame,
// and the bytes read after it wait for the next pass, as bytes the driver still held would.
void CommandInterface::exchangeAvailable(uint64_t pass) {
    passGeneration = pass;
    queueLooked = false;
    const ReadResult read = readAvailable();
    const bool troubled = std::exchange(portTrouble, false);
    if (read == ReadResult::PortChanged)
        return;
    if (read == ReadResult::Failed || (read == ReadResult::Nothing && troubled)) {
        // A port that went away (a hung-up line) would otherwise be asked again at once.
        wakeup.wait(READ_FAILED_PAUSE);
        return;
    }
    size_t used = 0;
    while (used < incoming.size() && running) {
        const uint8_t in = incoming[used++];
        if (receive(in) && !portUnchanged())
            break;
        answers.push_back(nextByte());
    }
    incoming.erase(incoming.begin(), incoming.begin() + static_cast<std::ptrdiff_t>(used));
    writeAnswers();
}

// Appends what the port holds, up to READ_CHUNK bytes, to the bytes still to be handled.
CommandInterface::ReadResult CommandInterface::readAvailable() {
    const size_t kept = incoming.size();
    incoming.resize(kept + READ_CHUNK);
    ssize_t got = 0;
    int error = 0;
    {
        std::lock_guard<std::mutex> guard(portLock);
        if (descriptor == 0 || portGeneration != passGeneration) {
            incoming.resize(kept);
            return ReadResult::PortChanged;
        }
        got = ::read(descriptor, incoming.data() + kept, READ_CHUNK);
        error = errno;
    }
    incoming.resize(kept + (got > 0 ? static_cast<size_t>(got) : 0));
    if (got > 0)
        return ReadResult::Bytes;
    // An empty port answers EAGAIN; end of file means the line was hung up.
    if (got == 0 || (error != EAGAIN && error != EWOULDBLOCK && error != EINTR))
        return ReadResult::Failed;
    return ReadResult::Nothing;
}

bool CommandInterface::portUnchanged() {
    std::lock_guard<std::mutex> guard(portLock);
    return descriptor != 0 && portGeneration == passGeneration;
}

// A failed write counts its bytes as exchanged (the board drops the damaged frame and it is
// resent). Answers meant for a port that has been closed or reopened meanwhile are dropped.
void CommandInterface::writeAnswers() {
    if (answers.empty())
        return;
    {
        std::lock_guard<std::mutex> guard(portLock);
        if (descriptor != 0 && portGeneration == passGeneration)
            writeAll(descriptor);
    }
    answers.clear();
}

// Writes the answers to `fd` (under portLock). A full output buffer is waited for as long as
// the port takes bytes, at most WRITE_STALL_LIMIT without progress; a close waiting for the
// port or the end of the link drops the rest, like answers meant for a closed port.
void CommandInterface::writeAll(int fd) {
    size_t done = 0;
    auto stalledSince = std::chrono::steady_clock::now();
    while (done < answers.size()) {
        const ssize_t written = ::write(fd, answers.data() + done, answers.size() - done);
        if (written > 0) {
            done += static_cast<size_t>(written);
            stalledSince = std::chrono::steady_clock::now();
            continue;
        }
        if (written < 0 && errno == EINTR)
            continue;
        if (written == 0 || (errno != EAGAIN && errno != EWOULDBLOCK))
            return;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            WRITE_STALL_LIMIT - (std::chrono::steady_clock::now() - stalledSince));
        if (left.count() <= 0)
            return;
        pollfd waits[2] = {{fd, POLLOUT, 0}, {wakeup.descriptor(), POLLIN, 0}};
        if (::poll(waits, 2, static_cast<int>(left.count()) + 1) > 0 &&
            (waits[1].revents & POLLIN) != 0) {
            if (!running || portClaims > 0)
                return;
            wakeup.clear();
        }
    }
}

bool CommandInterface::receive(uint8_t byte) {
    receiveState.feed(byte);
    if (!receiveState.complete())
        return false;
    // An acknowledgement retires the front; a handler may queue commands.
    queueLooked = false;

    if (receiveState.isAcknowledgement()) {
        std::lock_guard<std::mutex> guard(lock);
        if (!commandQueue.empty() && commandQueue.front()->seq == receiveState.acked()) {
            commandQueue.pop_front();
        }
        return false;
    }

    const uint8_t seq = receiveState.seq();
    bool handled = false;
    if (seq == expectedSeq) {
        std::shared_ptr<CommandHandler> handler;
        {
            std::lock_guard<std::mutex> guard(lock);
            auto found = handlers.find(receiveState.id());
            if (found != handlers.end())
                handler = found->second;
        }
        // Without the lock: handlers send commands and may close and reopen the port.
        if (handler && *handler) {
            writeAnswers();
            callHandler(*handler);
            handled = true;
        }
    } else {
        std::cout << "INVALID COMMAND SEQUENCE:" << static_cast<unsigned>(seq) << std::endl;
    }
    ackQueue.push_back(SendBuffer::acknowledgement(seq));
    expectedSeq = static_cast<uint8_t>(seq + 1);
    return handled;
}

// A handler that fails must not end the reader, and with it the whole link: the failure is
// reported and the frame is acknowledged like any other, so the board does not repeat it.
void CommandInterface::callHandler(const CommandHandler& handler) {
    try {
        handler(receiveState.payload(), receiveState.length());
    } catch (...) {
        std::cout << "ERROR: handler for command " << static_cast<unsigned>(receiveState.id())
                  << " failed: " << describeCurrentException() << std::endl;
    }
}

// Acknowledgements go out between frames, before the next command; the command at the front
// of the queue stays there until acknowledged, so once it is out the link sends "X". The queue
// is looked at once per pass for a run of filler bytes, and again after a frame came in; a
// command queued meanwhile by another thread goes out from the next pass on.
uint8_t CommandInterface::nextByte() {
    if (current && current->hasNext())
        return current->next(nowMs());
    if (!ackQueue.empty()) {
        current = ackQueue.front();
        ackQueue.pop_front();
    } else if (!queueLooked) {
        std::lock_guard<std::mutex> guard(lock);
        if (!commandQueue.empty())
            current = commandQueue.front();
    }
    if (current && current->hasNext())
        return current->next(nowMs());
    queueLooked = true;
    return FILLER;
}

bool CommandInterface::checkResend() {
    std::lock_guard<std::mutex> guard(lock);
    if (commandQueue.empty())
        return false;
    SendBuffer& front = *commandQueue.front();
    if (!front.resendDue(nowMs(), static_cast<uint64_t>(resendPeriod.count())))
        return true;
    std::cout << "RESENDING COMMAND:" << static_cast<unsigned>(front.id)
              << " (SEQ:" << static_cast<unsigned>(front.seq) << ")" << std::endl;
    front.rewind();
    return true;
}

}  // namespace vt
