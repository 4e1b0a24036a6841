#include "service/HttpServer.h"

// The HTTP library's implementation, compiled once for the whole program: here, because the
// connection loop below is built from the library's own socket helpers.
#include <httplib.cc>

#include <algorithm>
#include <string>
#include <utility>

namespace vt {
namespace {

using Clock = std::chrono::steady_clock;

// One request's view of its connection: until its head is complete, a read that would wait
// waits no longer than the head's deadline allows. Once the deadline has passed, reads and
// writes fail, so the connection ends instead of carrying an answer and a next request.
// After a head that frames no body (neither a length nor chunks), the request has no body: the
// stream ends there, whatever the client sends after it.
class HeadDeadlineStream final : public httplib::Stream {
public:
    HeadDeadlineStream(httplib::Stream& stream, Clock::time_point deadline, time_t readSeconds,
                       time_t readMicroseconds)
        : stream(stream),
          deadline(deadline),
          readTimeout(std::chrono::seconds(readSeconds) +
                      std::chrono::microseconds(readMicroseconds)) {}

    void headComplete(bool framesBody) {
        if (headPending)
            setStreamReadTimeout(readTimeout);
        headPending = false;
        bodiless = !framesBody;
    }

    ssize_t read(char* ptr, size_t size) override {
        if (bodiless)
            return 0;
        // Bytes already received are handed on without waiting.
        if (headPending && !stream.is_readable()) {
            const auto left =
                std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now());
            late = late || left.count() <= 0;
            if (late)
                return -1;
            setStreamReadTimeout(std::min<std::chrono::microseconds>(left, readTimeout));
        }
        return stream.read(ptr, size);
    }

    void set_read_timeout(time_t sec, time_t usec) override {
        readTimeout = std::chrono::seconds(sec) + std::chrono::microseconds(usec);
        if (!headPending)
            stream.set_read_timeout(sec, usec);
    }

    bool is_readable() const override { return !bodiless && stream.is_readable(); }
    bool wait_readable() const override { return stream.wait_readable(); }
    bool wait_writable() const override { return stream.wait_writable(); }
    bool is_peer_alive() const override { return stream.is_peer_alive(); }
    ssize_t write(const char* ptr, size_t size) override {
        return late ? -1 : stream.write(ptr, size);
    }
    void get_remote_ip_and_port(std::string& ip, int& port) const override {
        stream.get_remote_ip_and_port(ip, port);
    }
    void get_local_ip_and_port(std::string& ip, int& port) const override {
        stream.get_local_ip_and_port(ip, port);
    }
    socket_t socket() const override { return stream.socket(); }
    time_t duration() const override { return stream.duration(); }
    const char* buffered_data(size_t& size) const override {
        size = 0;
        return bodiless ? nullptr : stream.buffered_data(size);
    }
    void consume_buffered(size_t size) override { stream.consume_buffered(size); }

private:
    void setStreamReadTimeout(std::chrono::microseconds timeout) {
        stream.set_read_timeout(static_cast<time_t>(timeout.count() / 1000000),
                                static_cast<time_t>(timeout.count() % 1000000));
    }

    httplib::Stream& stream;
    const Clock::time_point deadline;
    std::chrono::microseconds readTimeout;
    bool headPending = true;
    bool late = false;
    bool bodiless = false;
};

// The request this worker thread is reading, for the pre-routing handler to mark its head
// complete: the library hands that handler the request, not its stream.
thread_local HeadDeadlineStream* currentRequest = nullptr;

struct CurrentRequest {
    explicit CurrentRequest(HeadDeadlineStream& stream) { currentRequest = &stream; }
    ~CurrentRequest() { currentRequest = nullptr; }
    CurrentRequest(const CurrentRequest&) = delete;
    CurrentRequest& operator=(const CurrentRequest&) = delete;
};

}  // namespace

HttpServer::HttpServer(std::chrono::milliseconds headDeadline) : headDeadline(headDeadline) {
    setHeadHandler(nullptr);
}

void HttpServer::setHeadHandler(HandlerWithResponse handler) {
    set_pre_routing_handler([handler = std::move(handler)](const httplib::Request& request,
                                                           httplib::Response& response) {
        if (currentRequest) {
            currentRequest->headComplete(request.has_header("Content-Length") ||
                                         request.has_header("Transfer-Encoding"));
        }
        return handler ? handler(request, response) : HandlerResponse::Unhandled;
    });
}

// The library's own connection loop, with each request read through a HeadDeadlineStream.
bool HttpServer::process_and_close_socket(socket_t sock) {
    std::string remoteAddress;
    std::string localAddress;
    int remotePort = 0;
    int localPort = 0;
    httplib::detail::get_remote_ip_and_port(sock, remoteAddress, remotePort);
    httplib::detail::get_local_ip_and_port(sock, localAddress, localPort);
    const bool served = httplib::detail::process_server_socket(
        svr_sock_, sock, keep_alive_max_count_, keep_alive_timeout_sec_, read_timeout_sec_,
        read_timeout_usec_, write_timeout_sec_, write_timeout_usec_,
        [&](httplib::Stream& stream, bool closeConnection, bool& connectionClosed) {
            // The connection became readable just now: the head's first byte is here.
            HeadDeadlineStream request(stream, Clock::now() + headDeadline, read_timeout_sec_,
                                       read_timeout_usec_);
            const CurrentRequest current(request);
            return process_request(request, remoteAddress, remotePort, localAddress, localPort,
                                   closeConnection, connectionClosed, nullptr);
        });
    httplib::detail::drain_and_close_socket(sock);
    return served;
}

}  // namespace vt
