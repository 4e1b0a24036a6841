// Requests the service refuses from their head alone, before a byte of their body is read: bodies
// in a Content-Encoding (which the HTTP library would inflate into memory, whatever their
// declared length), login bodies above their bound, bodies without a valid token while login is
// on, and any refused request that asks "Expect: 100-continue", which gets its refusal instead of
// an invitation to send the body.

#include <gtest/gtest.h>
#include <zlib.h>

#include <iostream>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>

#include "api/Api.h"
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

// A request head (without its closing empty line) and the status line its answer must open with.
struct AnsweredHead {
    const char* what;
    std::string head;
    const char* status;
};

const std::string ASKS_TO_CONTINUE = "Expect: 100-continue\r\n";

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
    const std::string& expect = ASKS_TO_CONTINUE;
    const AnsweredHead cases[] = {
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

// A login body is a user name and a password: a head that declares more is refused at once,
// unread, whatever follows it; one within the bound goes on to the login, which cannot parse
// this one's text.
TEST_F(RefusedBeforeTheBody, ALoginHeadDeclaringALargeBodyIsRefusedUnread) {
    const struct {
        size_t declared;
        const char* status;
    } cases[] = {
        {60000, "HTTP/1.1 413 Payload Too Large"},
        {Api::MAX_LOGIN_BODY_SIZE + 1, "HTTP/1.1 413 Payload Too Large"},
        {Api::MAX_LOGIN_BODY_SIZE, "HTTP/1.1 500 Internal Server Error"},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(each.declared);
        EXPECT_EQ(test::statusLineForBody(port(), "/api/auth/login", each.declared), each.status);
    }
}

// While login is on, a body to a route that needs a token is refused from its head when the head
// carries no valid token: the client that waits before sending it (or sends it slowly) is
// answered at once, its body never read.
TEST_F(RefusedBeforeTheBody, ABodyWithoutAValidTokenIsRefusedFromItsHead) {
    const std::string login = R"({"user": "grower", "password": "grow-pass"})";
    const auto enable = test::serviceClient(box).Post(
        "/api/settings/security", R"({"enabled": true, "user": "grower", "password": "grow-pass"})",
        "application/json");
    ASSERT_TRUE(enable);
    ASSERT_EQ(enable->status, 200);
    const auto logIn = test::serviceClient(box).Post("/api/auth/login", login, "application/json");
    ASSERT_TRUE(logIn);
    ASSERT_EQ(logIn->status, 200);
    const std::string token = nlohmann::json::parse(logIn->body).at("token");
    const std::string& expect = ASKS_TO_CONTINUE;
    const AnsweredHead cases[] = {
        {"no token", "POST /api/diary/message HTTP/1.1\r\n", "HTTP/1.1 403 Forbidden"},
        {"no token, asking to continue", "POST /api/settings/system HTTP/1.1\r\n" + expect,
         "HTTP/1.1 403 Forbidden"},
        {"a token that was never issued",
         "POST /api/diary/message HTTP/1.1\r\nx-access-token: " + std::string(36, 'a') + "\r\n",
         "HTTP/1.1 403 Forbidden"},
        {"a body to a GET route", "GET /api/status HTTP/1.1\r\n", "HTTP/1.1 403 Forbidden"},
        {"the upload", "POST /api/version/update HTTP/1.1\r\n", "HTTP/1.1 403 Forbidden"},
        {"a valid token",
         "POST /api/diary/message HTTP/1.1\r\nx-access-token: " + token + "\r\n" + expect,
         "HTTP/1.1 100 Continue"},
        {"the login, which needs none", "POST /api/auth/login HTTP/1.1\r\n" + expect,
         "HTTP/1.1 100 Continue"},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(each.what);
        const std::string answer =
            test::answerHeadFor(port(), each.head +
                                            "Host: 127.0.0.1\r\nContent-Type: application/json\r\n"
                                            "Content-Length: 2000\r\n\r\n");
        EXPECT_EQ(test::statusLineOf(answer), each.status);
        if (test::statusLineOf(answer) != "HTTP/1.1 100 Continue") {
            EXPECT_NE(answer.find("Connection: close"), std::string::npos) << answer;
        }
    }
}

}  // namespace
}  // namespace vt
