#include "service/HttpServer.h"

// The HTTP library's implementation, compiled once for the whole program: here, because the
// connection loop below is built from the library's own socket helpers.
#include <httplib.cc>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "service/ConnectionQueue.h"

namespace vt {
namespace {

using Clock = std::chrono::steady_clock;

// One request's view of its connection: until its head is complete, a read that would wait
// waits no longer than the head's deadline allows, and the head may hold at most `headBound`
// bytes: past them reads fail at once and the connection is answered `headTooLarge` and ends.
// Once the deadline has passed, reads and writes fail, so the connection ends instead of
// carrying an answer and a next request.
// After the head, the time reads and writes wait on the client is held to the pace (see
// HttpServer) in the same way.
// After a head that frames no body (neither a length nor chunks), the request has no body: the
// stream ends there, whatever the client sends after it.
// The request counts as complete (the connection's ClientConnections entry handling it) once its
// head and declared body are in, or its answer starts.
class HeadDeadlineStream final : public httplib::Stream {
public:
    static constexpr size_t LARGEST_WRITE = 64 * 1024;

    struct Head {
        Clock::duration time;  // how long the head may take from now
        std::size_t bound;     // its bytes
        const CannedAnswer& tooLarge;
    };

    HeadDeadlineStream(httplib::Stream& stream, const HttpServer::ClientPace& pace, Head head,
                       time_t readSeconds, time_t readMicroseconds, ClientConnections* connections)
        : stream(stream),
          pace(pace),
          start(Clock::now()),
          deadline(start + head.time),
          headBound(head.bound),
          headTooLarge(head.tooLarge),
          readTimeout(std::chrono::seconds(readSeconds) +
                      std::chrono::microseconds(readMicroseconds)),
          connections(connections) {}

    // `bodyLength`: the declared length of the body, if the head declares one.
    void headComplete(bool framesBody, std::optional<uint64_t> bodyLength) {
        if (headPending) {
            setStreamReadTimeout(readTimeout);
            headArrived = Clock::now();
        }
        headPending = false;
        bodiless = !framesBody;
        bodyLeft = bodyLength;
        if (bodiless || bodyLeft == uint64_t{0})
            complete();
    }

    // How long the head took to arrive (so far, when it has not).
    Clock::duration headWait() const { return (headPending ? Clock::now() : headArrived) - start; }
    // The time the head's deadline left once the head was in.
    Clock::duration leftAfterHead() const { return deadline - (start + headWait()); }

    ssize_t read(char* ptr, size_t size) override {
        if (bodiless)
            return 0;
        if (headPending)
            return readHead(ptr, size);
        const ssize_t got = paced([&] { return stream.read(ptr, size); });
        bodyRead(got);
        return got;
    }

    void set_read_timeout(time_t sec, time_t usec) override {
        readTimeout = std::chrono::seconds(sec) + std::chrono::microseconds(usec);
        if (!headPending)
            stream.set_read_timeout(sec, usec);
    }

    bool is_readable() const override { return !bodiless && stream.is_readable(); }
    bool wait_readable() const override { return stream.wait_readable(); }
    // The library waits here before each piece of an answer it streams.
    bool wait_writable() const override {
        return paced([this] { return stream.wait_writable() ? ssize_t{0} : ssize_t{-1}; }) == 0;
    }
    bool is_peer_alive() const override { return stream.is_peer_alive(); }
    // A blocking send of a whole large answer would return only once a slow reader had taken all
    // of it, so answers go out in pieces the pace is checked between (the library's writers
    // send the rest of a partial write).
    ssize_t write(const char* ptr, size_t size) override {
        if (late)
            return -1;
        if (!headPending)
            complete();
        return paced([&] { return stream.write(ptr, std::min(size, LARGEST_WRITE)); });
    }
    void get_remote_ip_and_port(std::string& ip, int& port) const override {
        stream.get_remote_ip_and_port(ip, port);
    }
    void get_local_ip_and_port(std::string& ip, int& port) const override {
        stream.get_local_ip_and_port(ip, port);
    }
    socket_t socket() const override { return stream.socket(); }
    time_t duration() const override { return stream.duration(); }
    // While the head is pending, no more than the head may still hold.
    const char* buffered_data(size_t& size) const override {
        size = 0;
        if (bodiless || late)
            return nullptr;
        const char* data = stream.buffered_data(size);
        if (headPending)
            size = std::min(size, headBound - headBytes);
        return size ? data : nullptr;
    }
    void consume_buffered(size_t size) override {
        stream.consume_buffered(size);
        if (headPending)
            headBytes += size;
        else
            bodyRead(static_cast<ssize_t>(size));
    }

private:
    // A read of the head: bytes already received are handed on without waiting.
    ssize_t readHead(char* ptr, size_t size) {
        if (headBytes >= headBound)
            return refuseHead();
        size = std::min(size, headBound - headBytes);
        ssize_t got = -1;
        if (stream.is_readable()) {
            got = stream.read(ptr, size);
        } else {
            const auto left =
                std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now());
            late = late || left.count() <= 0;
            if (late)
                return -1;
            setStreamReadTimeout(std::min<std::chrono::microseconds>(left, readTimeout));
            got = stream.read(ptr, size);
        }
        if (got > 0)
            headBytes += static_cast<size_t>(got);
        return got;
    }

    // The head has outgrown its bound: it is answered here, and the connection ends (the
    // library's own answer to the failed read is not sent).
    ssize_t refuseHead() {
        if (!late)
            headTooLarge.sendWithoutWaiting(stream.socket());
        late = true;
        return -1;
    }

    void bodyRead(ssize_t got) {
        if (got <= 0 || !bodyLeft)
            return;
        *bodyLeft -= std::min<uint64_t>(*bodyLeft, static_cast<uint64_t>(got));
        if (*bodyLeft == 0)
            complete();
    }

    void complete() {
        if (!completed && connections)
            connections->handling(stream.socket());
        completed = true;
    }

    // A read or write after the head, unless the client has used up its waiting time.
    template <typename Transfer>
    ssize_t paced(Transfer transfer) const {
        if (headPending)
            return transfer();
        if (!withinPace())
            return -1;
        const auto start = Clock::now();
        const ssize_t done = transfer();
        waited += std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start);
        if (done > 0)
            moved += static_cast<uint64_t>(done);
        return done;
    }

    bool withinPace() const {
        const auto allowed =
            pace.transferGrace +
            std::chrono::microseconds(static_cast<int64_t>(
                moved * 1000000 / std::max<uint64_t>(pace.slowestBytesPerSecond, 1)));
        late = late || waited > allowed;
        return !late;
    }

    void setStreamReadTimeout(std::chrono::microseconds timeout) {
        stream.set_read_timeout(static_cast<time_t>(timeout.count() / 1000000),
                                static_cast<time_t>(timeout.count() % 1000000));
    }

    httplib::Stream& stream;
    const HttpServer::ClientPace& pace;
    const Clock::time_point start;
    const Clock::time_point deadline;
    const std::size_t headBound;
    const CannedAnswer& headTooLarge;
    Clock::time_point headArrived;
    std::chrono::microseconds readTimeout;
    ClientConnections* const connections;
    bool headPending = true;
    std::size_t headBytes = 0;
    // Past the head's deadline, its bound or the pace: the connection is to end. Also set in the
    // waits the library calls through a const stream.
    mutable bool late = false;
    bool bodiless = false;
    // The declared body's bytes not read yet; none for a body of unknown length.
    std::optional<uint64_t> bodyLeft;
    bool completed = false;
    // After the head: the time spent in reads, writes and waits to write, and the bytes moved.
    mutable std::chrono::microseconds waited{0};
    mutable uint64_t moved = 0;
};

// The request this worker thread is reading, and its socket, for the pre-routing handler to mark
// its head complete: the library hands that handler the request, not its stream.
thread_local HeadDeadlineStream* currentRequest = nullptr;
thread_local socket_t currentSocket = INVALID_SOCKET;

// Marks a response whose request passed the head checks before it was told to continue.
constexpr const char* HEAD_CHECKED = "head checked";

// Set while a job of the accept loop is run only to learn its socket.
thread_local socket_t* probedSocket = nullptr;

struct CurrentRequest {
    CurrentRequest(HeadDeadlineStream& stream, socket_t socket) {
        currentRequest = &stream;
        currentSocket = socket;
    }
    ~CurrentRequest() {
        currentRequest = nullptr;
        currentSocket = INVALID_SOCKET;
    }
    CurrentRequest(const CurrentRequest&) = delete;
    CurrentRequest& operator=(const CurrentRequest&) = delete;
};

}  // namespace

HttpServer::HttpServer(ClientPace pace)
    : pace(pace),
      headTooLarge(431, "The request's head is larger than the server takes."),
      busy(503, "The service holds as many connections as it can; try again shortly.") {
    set_pre_routing_handler([this](const httplib::Request& request, httplib::Response& response) {
        if (currentRequest) {
            std::optional<uint64_t> bodyLength;
            if (request.has_header("Content-Length") && !request.has_header("Transfer-Encoding"))
                bodyLength = request.get_header_value_u64("Content-Length");
            currentRequest->headComplete(
                request.has_header("Content-Length") || request.has_header("Transfer-Encoding"),
                bodyLength);
        }
        // A request that asked to continue has passed the checks already: run again, they would
        // take a second share of the body budget for the same body.
        if (response.user_data.get<bool>(HEAD_CHECKED))
            return HandlerResponse::Unhandled;
        return runHeadChecks(request, response);
    });
    // Here the library has chosen to keep the connection: unless the time its heads have taken
    // leaves room for another silence, the answer says it closes after all.
    set_post_routing_handler([this](const httplib::Request&, httplib::Response& response) {
        if (currentRequest && isLastAnswer(currentRequest->leftAfterHead()) &&
            response.has_header("Keep-Alive")) {
            response.headers.erase("Keep-Alive");
            response.set_header("Connection", "close");
        }
    });
    // The library asks this before the pre-routing handler, with the same response; a status
    // other than 100 is sent as the answer, and the connection closes unread.
    set_expect_100_continue_handler(
        [this](const httplib::Request& request, httplib::Response& response) {
            if (runHeadChecks(request, response) == HandlerResponse::Handled)
                return response.status;
            response.user_data.set(HEAD_CHECKED, true);
            return static_cast<int>(httplib::StatusCode::Continue_100);
        });
}

void HttpServer::setHeadHandler(HandlerWithResponse handler) {
    headChecks.clear();
    if (handler)
        addHeadCheck(std::move(handler));
}

void HttpServer::addHeadCheck(HandlerWithResponse check) {
    headChecks.push_back(std::move(check));
}

HttpServer::HandlerResponse HttpServer::runHeadChecks(const httplib::Request& request,
                                                      httplib::Response& response) {
    for (const HandlerWithResponse& check : headChecks) {
        if (check(request, response) == HandlerResponse::Handled)
            return HandlerResponse::Handled;
    }
    return HandlerResponse::Unhandled;
}

void HttpServer::setCapacity(Capacity capacity) {
    connections = std::make_unique<ClientConnections>(capacity.perClient);
    busy = CannedAnswer(503, "The service holds as many connections as it can; try again shortly.",
                        "Retry-After: " + std::to_string(capacity.retryAfterSeconds) + "\r\n");
    new_task_queue = [this, capacity] {
        return new ConnectionQueue(capacity.workers, capacity.queued, *connections, &socketOf,
                                   busy);
    };
}

void HttpServer::setHeadBound(std::size_t bytes) {
    headBound = bytes;
}

// Too little is left of the heads' deadline for another silence.
bool HttpServer::isLastAnswer(std::chrono::steady_clock::duration left) const {
    return left < std::chrono::seconds(keep_alive_timeout_sec_);
}

int HttpServer::socketOf(const std::function<void()>& job) {
    socket_t socket = INVALID_SOCKET;
    probedSocket = &socket;
    job();
    probedSocket = nullptr;
    return socket;
}

bool HttpServer::process_and_close_socket(socket_t sock) {
    if (probedSocket) {
        *probedSocket = sock;
        return true;
    }
    if (connections)
        connections->served(sock);
    const bool served = serveConnection(sock);
    // Out of the table before it is closed: its number may be the next connection's.
    if (connections)
        connections->leave(sock);
    httplib::detail::drain_and_close_socket(sock);
    return served;
}

// The library's own connection loop, with each request read through a HeadDeadlineStream.
bool HttpServer::serveConnection(socket_t sock) {
    std::string remoteAddress;
    std::string localAddress;
    int remotePort = 0;
    int localPort = 0;
    httplib::detail::get_remote_ip_and_port(sock, remoteAddress, remotePort);
    httplib::detail::get_local_ip_and_port(sock, localAddress, localPort);
    // The connection's time waiting on its client for heads: silences before heads, and heads.
    Clock::duration waited{0};
    auto silentSince = Clock::now();
    return httplib::detail::process_server_socket(
        svr_sock_, sock, keep_alive_max_count_, keep_alive_timeout_sec_, read_timeout_sec_,
        read_timeout_usec_, write_timeout_sec_, write_timeout_usec_,
        [&](httplib::Stream& stream, bool closeConnection, bool& connectionClosed) {
            // The connection became readable just now: the head's first byte is here.
            waited += Clock::now() - silentSince;
            const Clock::duration left = pace.headDeadline - waited;
            if (left <= Clock::duration::zero())
                return false;
            HeadDeadlineStream request(stream, pace, {left, headBound, headTooLarge},
                                       read_timeout_sec_, read_timeout_usec_, connections.get());
            bool served = false;
            {
                const CurrentRequest current(request, sock);
                served = process_request(request, remoteAddress, remotePort, localAddress,
                                         localPort, closeConnection, connectionClosed, nullptr);
            }
            waited += request.headWait();
            // Its answer said so (the post-routing handler).
            connectionClosed = connectionClosed || isLastAnswer(request.leftAfterHead());
            if (connections)
                connections->answered(sock);
            silentSince = Clock::now();
            return served;
        });
}

}  // namespace vt
