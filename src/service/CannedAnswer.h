#pragma once

#include <string>

namespace vt {

// A whole short answer written straight on a socket, for a connection the server ends without
// the library's own answer: a head past its bound, a connection a full server cannot take. The
// answer is made once and sent without waiting on the client, so a client that reads nothing
// holds up neither a worker nor the accept loop.
class CannedAnswer {
public:
    // `status` with a JSON reason (as every refusal of the API has), `Connection: close`, and
    // `extraHeaders` ("Name: value\r\n" each) before the blank line.
    CannedAnswer(int status, const std::string& reason, const std::string& extraHeaders = {});

    // Sends the answer on `socket` as far as the socket's buffer takes it now; false when not
    // all of it went.
    bool sendWithoutWaiting(int socket) const;

    const std::string& text() const { return answer; }

private:
    std::string answer;
};

}  // namespace vt
