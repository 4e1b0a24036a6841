#pragma once

// The control channel: a Unix stream socket on which tests and people send one command per
// line and get back zero or more answer lines closed by "ok" or "error <reason>".

#include <poll.h>

#include <functional>
#include <string>
#include <vector>

namespace vt::boardsim {

class ControlServer {
public:
    // Answers one command line with the complete answer text (every line ends with "\n").
    using Handler = std::function<std::string(const std::string& line)>;

    // Listens at `path` (replacing a stale socket file). Throws std::runtime_error.
    ControlServer(std::string path, Handler handler);
    ~ControlServer();
    ControlServer(const ControlServer&) = delete;
    ControlServer& operator=(const ControlServer&) = delete;

    // Appends the descriptors to watch; `serve` gets the same entries back after the poll.
    void addPollEntries(std::vector<pollfd>& entries) const;
    void serve(const pollfd* entries, size_t count);

private:
    struct Client {
        int fd = -1;
        std::string input;
        std::string output;
    };

    void accept();
    bool readFrom(Client& client);
    bool writeTo(Client& client);

    std::string path;
    Handler handler;
    int listener = -1;
    std::vector<Client> clients;
};

}  // namespace vt::boardsim
