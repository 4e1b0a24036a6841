#include "link/CommandInterface.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <stdexcept>

#include "link/ExceptionText.h"
#include "platform/Platform.h"

namespace vt {
namespace {

constexpr auto IDLE_PAUSE = std::chrono::milliseconds(5);
constexpr auto QUERY_FAILED_PAUSE = std::chrono::milliseconds(50);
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
    if (reader.joinable())
        reader.join();
    std::cout << "joined api cmd" << std::endl;
    close();
}

void CommandInterface::open() {
    {
        std::lock_guard<std::mutex> guard(portLock);
        // Opening again without a close would otherwise lose the earlier descriptor.
        closeLocked();
        int fd = ::open(platform::path(device).c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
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
    std::lock_guard<std::mutex> guard(portLock);
    closeLocked();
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
    commandQueue.push_back(SendBuffer::command(id, seq, payload, length));
}

void CommandInterface::registerHandler(COMMAND_IDS id, CommandHandler handler) {
    auto shared = std::make_shared<CommandHandler>(std::move(handler));
    std::lock_guard<std::mutex> guard(lock);
    handlers[id] = std::move(shared);
}

void CommandInterface::readLoop() {
    while (running) {
        int waiting = 0;
        uint64_t pass = 0;
        bool isOpen = false;
        bool queried = false;
        {
            std::lock_guard<std::mutex> guard(portLock);
            isOpen = descriptor != 0;
            queried = isOpen && ::ioctl(descriptor, FIONREAD, &waiting) == 0;
            pass = portGeneration;
        }
        if (!isOpen) {
            std::this_thread::sleep_for(IDLE_PAUSE);
            continue;
        }
        if (!queried) {
            std::this_thread::sleep_for(QUERY_FAILED_PAUSE);
            continue;
        }
        checkResend();
        exchangeWaiting(pass, waiting > 0 ? static_cast<size_t>(waiting) : 0);
        std::this_thread::sleep_for(IDLE_PAUSE);
    }
}

// The waiting bytes come in one read and their answers go out in one write, one byte out for
// each byte in and in the same order, as if they went one at a time: the answers so far go
// out before a handler runs (it may hold the link or close the port). When a handler closes
// or reopens the port, the pass ends without answering the byte that completed its frame,
// and the bytes read after it wait for the next pass, as bytes the driver still held would.
void CommandInterface::exchangeWaiting(uint64_t pass, size_t waiting) {
    passGeneration = pass;
    if (waiting > 0 && !readWaiting(waiting))
        return;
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

// Appends up to `waiting` bytes to those still to be handled; false when the read failed or
// the port changed since the pass began, which ends the pass without writing.
bool CommandInterface::readWaiting(size_t waiting) {
    const size_t kept = incoming.size();
    incoming.resize(kept + waiting);
    ssize_t got = -1;
    {
        std::lock_guard<std::mutex> guard(portLock);
        if (descriptor != 0 && portGeneration == passGeneration)
            got = ::read(descriptor, incoming.data() + kept, waiting);
    }
    incoming.resize(kept + (got > 0 ? static_cast<size_t>(got) : 0));
    return got > 0;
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
        size_t done = 0;
        while (descriptor != 0 && portGeneration == passGeneration && done < answers.size()) {
            const ssize_t written =
                ::write(descriptor, answers.data() + done, answers.size() - done);
            if (written < 0 && errno == EINTR)
                continue;
            if (written <= 0)
                break;
            done += static_cast<size_t>(written);
        }
    }
    answers.clear();
}

bool CommandInterface::receive(uint8_t byte) {
    receiveState.feed(byte);
    if (!receiveState.complete())
        return false;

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
// of the queue stays there until acknowledged, so once it is out the link sends "X".
uint8_t CommandInterface::nextByte() {
    if (current && current->hasNext())
        return current->next(nowMs());
    if (!ackQueue.empty()) {
        current = ackQueue.front();
        ackQueue.pop_front();
    } else {
        std::lock_guard<std::mutex> guard(lock);
        if (!commandQueue.empty())
            current = commandQueue.front();
    }
    if (current && current->hasNext())
        return current->next(nowMs());
    return FILLER;
}

void CommandInterface::checkResend() {
    std::lock_guard<std::mutex> guard(lock);
    if (commandQueue.empty())
        return;
    SendBuffer& front = *commandQueue.front();
    if (!front.resendDue(nowMs(), static_cast<uint64_t>(resendPeriod.count())))
        return;
    std::cout << "RESENDING COMMAND:" << static_cast<unsigned>(front.id)
              << " (SEQ:" << static_cast<unsigned>(front.seq) << ")" << std::endl;
    front.rewind();
}

}  // namespace vt
