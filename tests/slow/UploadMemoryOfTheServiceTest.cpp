// The largest update image the service takes (just under its 512 MiB cap) sent to it in chunks:
// the service's resident memory grows by no more than a few MiB while it streams the image to
// its file. The image file is a link to /dev/null in the sandbox, so the run needs no disk for
// it. Past the cap, the upload is refused and its partial image removed.

#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <string>

#include "api/UpdateUpload.h"
#include "support/LinkedService.h"
#include "support/ProcessFigures.h"
#include "support/RawHttp.h"
#include "support/ServiceProcess.h"

namespace vt {
namespace {

TEST(UploadMemoryOfTheService, AChunkedUploadJustUnderTheCapStreamsInBoundedMemory) {
    test::LinkedService service({}, [](test::ServiceSandbox& box) {
        std::filesystem::create_symlink("/dev/null", box.path("/tmp/upload/update.swu"));
    });
    const pid_t pid = service.service().pid();

    const int socket = test::connectLoopback(service.sandbox().httpPort());
    ASSERT_GE(socket, 0);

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

    const long before = test::residentKiB(pid);
    long peak = before;
    ASSERT_TRUE(test::sendAll(
        socket,
        "POST /api/version/update HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
        "Content-Type: multipart/form-data; boundary=b0undary\r\n"
        "Transfer-Encoding: chunked\r\n\r\n" +
            asChunk(head)));
    constexpr size_t IMAGE_SIZE = UpdateUpload::MAX_BODY_SIZE - (1 << 20);
    for (size_t sent = 0; sent < IMAGE_SIZE; sent += piece.size()) {
        ASSERT_TRUE(test::sendAll(socket, chunk)) << "after " << sent << " bytes";
        if (sent % (64 << 20) == 0)
            peak = std::max(peak, test::residentKiB(pid));
    }
    ASSERT_TRUE(test::sendAll(socket, asChunk(tail) + "0\r\n\r\n"));
    std::string answer;
    char buffer[4096];
    for (ssize_t got; (got = ::recv(socket, buffer, sizeof buffer, 0)) > 0;)
        answer.append(buffer, size_t(got));
    ::close(socket);
    peak = std::max(peak, test::residentKiB(pid));

    EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << answer;
    EXPECT_TRUE(service.service().waitForOutput("GOT FILE:big.swu"));
    ASSERT_GT(before, 0);
    std::cerr << "RSS " << before << " -> " << peak << " KiB" << std::endl;
    EXPECT_LT(peak - before, 8 * 1024) << "grew from " << before << " KiB to " << peak << " KiB";
}

// 600 MiB in chunks: refused once past the cap, and the image written so far is gone.
TEST(UploadMemoryOfTheService, AChunkedUploadPastTheCapIsRefusedAndItsImageRemoved) {
    test::LinkedService service;
    auto asChunk = [](const std::string& bytes) {
        char length[32];
        std::snprintf(length, sizeof length, "%zx\r\n", bytes.size());
        return length + bytes + "\r\n";
    };
    const std::string head =
        "POST /api/version/update HTTP/1.1\r\nHost: 127.0.0.1\r\n"
        "Content-Type: multipart/form-data; boundary=b0undary\r\n"
        "Transfer-Encoding: chunked\r\n\r\n" +
        asChunk(
            "--b0undary\r\nContent-Disposition: form-data; name=\"file\"; "
            "filename=\"big.swu\"\r\n\r\n");
    const std::string chunk = asChunk(std::string(1 << 20, 'x'));
    const test::Push pushed =
        test::push(service.sandbox().httpPort(), head, chunk, 600 * chunk.size());

    EXPECT_TRUE(pushed.cutShort);
    EXPECT_EQ(test::statusLineOf(pushed.answer), "HTTP/1.1 413 Payload Too Large");
    EXPECT_TRUE(service.service().waitForOutput("GOT FILE:big.swu"));
    EXPECT_FALSE(std::filesystem::exists(service.sandbox().path(UpdateUpload::IMAGE)));
    EXPECT_TRUE(service.get("/api/status"));
}

}  // namespace
}  // namespace vt
