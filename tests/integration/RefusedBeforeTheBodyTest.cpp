// Requests the service refuses from their head alone, before a byte of their body is read: bodies
// in a Content-Encoding (which the HTTP library would inflate into memory, whatever their
// declared length), and any refused request that asks "Expect: 100-continue", which gets its
// refusal instead of an invitation to send the body.

#include <gtest/gtest.h>
#include <zlib.h>

#include <iostream>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>

#include "support/ProcessFigures.h"
#include "support/RawHttp.h"
#include "support/ServiceApi.h"
#include "support/ServiceProcess.h"
#include "support/ServingTest.h"

namespace vt {
namespace {

constexpr size_t MiB = 1024 * 1024;

// `size` zero bytes in gzip: a small body that inflates a thousandfold.
std::string gzipOfZeros(size_t size) {
    z_stream stream{};
    if (deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY) !=
        Z_OK)
        throw std::runtime_error("deflateInit2 failed");
    const std::string zeros(MiB, '\0');
    std::string out;
    char buffer[64 * 1024];
    for (size_t left = size; left > 0;) {
        const size_t piece = std::min(left, zeros.size());
        left -= piece;
        stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(zeros.data()));
        stream.avail_in = static_cast<uInt>(piece);
        do {
            stream.next_out = reinterpret_cast<Bytef*>(buffer);
            stream.avail_out = sizeof buffer;
            deflate(&stream, left == 0 ? Z_FINISH : Z_NO_FLUSH);
            out.append(buffer, sizeof buffer - stream.avail_out);
        } while (stream.avail_out == 0);
    }
    deflateEnd(&stream);
    return out;
}

std::string post(const std::string& path, const std::string& headers, const std::string& body) {
    return "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n" +
           headers + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

class RefusedBeforeTheBody : public test::ServingTest {};

// 64 MiB of zeros in a gzip body of about 64 KB, to the open login route: refused with a reason
// and the connection closed, and the service's peak memory hardly moves.
TEST_F(RefusedBeforeTheBody, AGzipBombIsRefusedUnread) {
    const std::string bomb = gzipOfZeros(64 * MiB);
    ASSERT_LT(bomb.size(), MiB);
    const long peakBefore = test::peakResidentKiB(box.service().pid());
    const std::string answer =
        test::answerTo(port(), post("/api/auth/login", "Content-Encoding: gzip\r\n", bomb));
    EXPECT_EQ(test::statusLineOf(answer), "HTTP/1.1 415 Unsupported Media Type");
    EXPECT_NE(answer.find("Connection: close"), std::string::npos) << answer;
    const auto body = nlohmann::json::parse(answer.substr(answer.find("\r\n\r\n") + 4));
    EXPECT_FALSE(body.at("error").get<std::string>().empty());
    const long growthKiB = test::peakResidentKiB(box.service().pid()) - peakBefore;
    std::cout << "peak resident memory grew by " << growthKiB << " KiB" << std::endl;
    if (test::RESIDENT_MEMORY_IS_THE_PROGRAMS) {
        EXPECT_LT(growthKiB, 16 * 1024);
    }
}

// Every coding but the identity, on every kind of route (the upload's included), is refused;
// the identity passes on to the route.
TEST_F(RefusedBeforeTheBody, EveryContentEncodingButTheIdentityIsRefused) {
    const struct {
        const char* path;
        const char* coding;
        bool refused;
    } cases[] = {
        {"/api/auth/login", "gzip", true},   {"/api/diary/message", "deflate", true},
        {"/api/version/update", "br", true}, {"/api/time", "GZIP", true},
        {"/api/time", "x-unknown", true},    {"/api/time", "identity, gzip", true},
        {"/no/such/path", "gzip", true},     {"/api/time", "identity", false},
        {"/api/time", " Identity ", false},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(std::string(each.path) + " " + each.coding);
        const std::string status = test::statusLineOf(test::answerHeadFor(
            port(),
            post(each.path,
                 std::string("Content-Encoding: ") + each.coding + "\r\nConnection: close\r\n",
                 "{\"time\": \"x\"}")));
        ASSERT_FALSE(status.empty());
        EXPECT_EQ(status == "HTTP/1.1 415 Unsupported Media Type", each.refused) << status;
    }
}

// A client that asks before it sends its body learns at once that it is refused: it is never
// told to go on with a body the server will not read.
TEST_F(RefusedBeforeTheBody, ARefusedRequestThatExpectsToContinueGetsTheRefusal) {
    const std::string expect = "Expect: 100-continue\r\n";
    const struct {
        const char* what;
        std::string head;
        const char* status;
    } cases[] = {
        {"too large",
         "POST /api/time HTTP/1.1\r\nHost: 127.0.0.1\r\n" + expect + "Content-Length: 2097152\r\n",
         "HTTP/1.1 413 Payload Too Large"},
        {"chunked",
         "POST /api/time HTTP/1.1\r\nHost: 127.0.0.1\r\n" + expect +
             "Transfer-Encoding: chunked\r\n",
         "HTTP/1.1 411 Length Required"},
        {"encoded",
         "POST /api/time HTTP/1.1\r\nHost: 127.0.0.1\r\n" + expect +
             "Content-Encoding: gzip\r\nContent-Length: 100\r\n",
         "HTTP/1.1 415 Unsupported Media Type"},
        {"another host name",
         "POST /api/diary/message HTTP/1.1\r\nHost: evil.example\r\n" + expect +
             "Content-Length: 100\r\n",
         "HTTP/1.1 403 Forbidden"},
        {"taken",
         "POST /api/time HTTP/1.1\r\nHost: 127.0.0.1\r\n" + expect + "Content-Length: 100\r\n",
         "HTTP/1.1 100 Continue"},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(each.what);
        EXPECT_EQ(test::statusLineOf(test::answerHeadFor(port(), each.head + "\r\n")), each.status);
    }
}

}  // namespace
}  // namespace vt
