// A 2 GiB update image sent to the running service in chunks: the service's resident memory
// grows by no more than a few MiB while it streams the image to its file. The image file is a
// link to /dev/null in the sandbox, so the run needs no 2 GiB of disk.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>

#include "support/LinkedService.h"
#include "support/ServiceProcess.h"

namespace vt {
namespace {

long residentKiB(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0)
            return std::stol(line.substr(6));
    }
    return -1;
}

bool sendAll(int socket, const std::string& bytes) {
    for (size_t at = 0; at < bytes.size();) {
        const ssize_t sent = ::send(socket, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
        if (sent <= 0)
            return false;
        at += size_t(sent);
    }
    return true;
}

TEST(UploadMemoryOfTheService, ATwoGibibyteChunkedUploadStreamsInBoundedMemory) {
    test::LinkedService service({}, [](test::ServiceSandbox& box) {
        std::filesystem::create_symlink("/dev/null", box.path("/tmp/upload/update.swu"));
    });
    const pid_t pid = service.service().pid();

    const int socket = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(service.sandbox().httpPort()));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(socket, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);

    std::string piece(256 * 1024, 'x');
    for (size_t i = 0; i < piece.size(); i += 97)
        piece.replace(i, 4, "\r\n--");
    char size[32];
    std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
    const std::string chunk = size + piece + "\r\n";
    const std::string head =
        "--b0undary\r\nContent-Disposition: form-data; name=\"file\"; filename=\"big.swu\"\r\n\r\n";
    const std::string tail = "\r\n--b0undary--\r\n";
    auto asChunk = [](const std::string& bytes) {
        char length[32];
        std::snprintf(length, sizeof length, "%zx\r\n", bytes.size());
        return length + bytes + "\r\n";
    };

    const long before = residentKiB(pid);
    long peak = before;
    ASSERT_TRUE(sendAll(socket,
                        "POST /api/version/update HTTP/1.1\r\nHost: test\r\nConnection: close\r\n"
                        "Content-Type: multipart/form-data; boundary=b0undary\r\n"
                        "Transfer-Encoding: chunked\r\n\r\n" +
                            asChunk(head)));
    constexpr size_t IMAGE_SIZE = size_t(2) << 30;
    for (size_t sent = 0; sent < IMAGE_SIZE; sent += piece.size()) {
        ASSERT_TRUE(sendAll(socket, chunk)) << "after " << sent << " bytes";
        if (sent % (64 << 20) == 0)
            peak = std::max(peak, residentKiB(pid));
    }
    ASSERT_TRUE(sendAll(socket, asChunk(tail) + "0\r\n\r\n"));
    std::string answer;
    char buffer[4096];
    for (ssize_t got; (got = ::recv(socket, buffer, sizeof buffer, 0)) > 0;)
        answer.append(buffer, size_t(got));
    ::close(socket);
    peak = std::max(peak, residentKiB(pid));

    EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << answer;
    EXPECT_TRUE(service.service().waitForOutput("GOT FILE:big.swu"));
    ASSERT_GT(before, 0);
    std::cerr << "RSS " << before << " -> " << peak << " KiB" << std::endl;
    EXPECT_LT(peak - before, 8 * 1024) << "grew from " << before << " KiB to " << peak << " KiB";
}

}  // namespace
}  // namespace vt
