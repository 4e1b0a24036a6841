/*
 * Builds a whole HTTP/1.1 answer once, taking the API's error body and content type from
 * answerError. It then sends the answer with a single nonblocking send.
 */
#include "service/CannedAnswer.h"

#include <httplib.h>
#include <sys/socket.h>

#include "api/JsonAnswer.h"

namespace vt {

CannedAnswer::CannedAnswer(int status, const std::string& reason, const std::string& extraHeaders) {
    httplib::Response response;
    answerError(response, status, reason);
    answer = "HTTP/1.1 " + std::to_string(status) + " " + httplib::status_message(status) +
             "\r\nContent-Type: " + response.get_header_value("Content-Type") +
             "\r\nContent-Length: " + std::to_string(response.body.size()) +
             "\r\nConnection: close\r\n" + extraHeaders + "\r\n" + response.body;
}

bool CannedAnswer::sendWithoutWaiting(int socket) const {
    // MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE; a partial send counts as failure, and
    // the rest is never sent.
    const ssize_t sent = ::send(socket, answer.data(), answer.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    return sent == static_cast<ssize_t>(answer.size());
}

}  // namespace vt
