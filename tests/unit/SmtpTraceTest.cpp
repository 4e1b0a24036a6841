/*
 * Checks that SmtpTrace turns the pieces of libcurl's debug callback into a readable SMTP trace.
 * Notes get "* ", each incoming header line gets "< " and each outgoing one "> ", while data and
 * SSL pieces are dropped. The authentication exchange, up to and excluding the server's verdict,
 * is left out, and so is any line containing the password. One filter instance sees every piece of
 * a trace in order, so the cases test the state it carries from one piece to the next.
 */
#include "mail/SmtpTrace.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vt {
namespace {

// One piece as the debug callback hands it over: its kind and its raw bytes, which may hold
// several lines.
struct Piece {
    curl_infotype type;
    std::string text;
};

// Feeds every piece to a single SmtpTrace so its state carries across pieces, and returns the
// concatenated output.
std::string shown(const std::vector<Piece>& trace, const std::string& password = "s3cret") {
    SmtpTrace filter(password);
    std::string out;
    for (const Piece& piece : trace)
        out += filter.filter(piece.type, piece.text.data(), piece.text.size());
    return out;
}

// The two-line incoming piece comes out as two prefixed lines; the data and SSL pieces add
// nothing.
TEST(SmtpTrace, PrintsNotesCommandsAndRepliesLikeLibcurl) {
    EXPECT_EQ(shown({{CURLINFO_TEXT, "Connected to host\n"},
                     {CURLINFO_HEADER_IN, "220 ready\r\n"},
                     {CURLINFO_HEADER_OUT, "EHLO box\r\n"},
                     {CURLINFO_HEADER_IN, "250-host\r\n250 AUTH PLAIN LOGIN\r\n"},
                     {CURLINFO_DATA_OUT, "To: a@b\r\n"},
                     {CURLINFO_SSL_DATA_OUT, "\x16\x03"}}),
              "* Connected to host\n"
              "< 220 ready\r\n"
              "> EHLO box\r\n"
              "< 250-host\r\n"
              "< 250 AUTH PLAIN LOGIN\r\n");
}

// Each exchange sits between EHLO and MAIL FROM and must shrink to its 235 verdict alone, whether
// the AUTH keyword is upper or lower case.
TEST(SmtpTrace, TheAuthenticationExchangeNeverShows) {
    struct Case {
        const char* name;
        std::vector<Piece> exchange;
    };
    const Case cases[] = {
        {"plain with initial response",
         {{CURLINFO_HEADER_OUT, "AUTH PLAIN AHVzZXIAczNjcmV0\r\n"},
          {CURLINFO_HEADER_IN, "235 2.7.0 Authentication successful\r\n"}}},
        {"plain after a challenge",
         {{CURLINFO_HEADER_OUT, "AUTH PLAIN\r\n"},
          {CURLINFO_HEADER_IN, "334 \r\n"},
          {CURLINFO_HEADER_OUT, "AHVzZXIAczNjcmV0\r\n"},
          {CURLINFO_HEADER_IN, "235 2.7.0 Authentication successful\r\n"}}},
        {"login",
         {{CURLINFO_HEADER_OUT, "auth login dXNlcg==\r\n"},
          {CURLINFO_HEADER_IN, "334 UGFzc3dvcmQ6\r\n"},
          {CURLINFO_HEADER_OUT, "czNjcmV0\r\n"},
          {CURLINFO_HEADER_IN, "235 2.7.0 Authentication successful\r\n"}}},
    };
    for (const Case& c : cases) {
        std::vector<Piece> trace = {{CURLINFO_HEADER_OUT, "EHLO box\r\n"}};
        trace.insert(trace.end(), c.exchange.begin(), c.exchange.end());
        trace.push_back({CURLINFO_HEADER_OUT, "MAIL FROM:<a@b>\r\n"});
        EXPECT_EQ(shown(trace),
                  "> EHLO box\r\n< 235 2.7.0 Authentication successful\r\n> MAIL FROM:<a@b>\r\n")
            << c.name;
    }
}

// A 535 verdict is shown, and the trace resumes as usual with QUIT.
TEST(SmtpTrace, AFailedLoginShowsTheVerdictAndNothingBefore) {
    EXPECT_EQ(shown({{CURLINFO_HEADER_OUT, "AUTH LOGIN dXNlcg==\r\n"},
                     {CURLINFO_HEADER_IN, "334 UGFzc3dvcmQ6\r\n"},
                     {CURLINFO_HEADER_OUT, "d3Jvbmc=\r\n"},
                     {CURLINFO_HEADER_IN, "535 5.7.8 Authentication credentials invalid\r\n"},
                     {CURLINFO_HEADER_OUT, "QUIT\r\n"}}),
              "< 535 5.7.8 Authentication credentials invalid\r\n> QUIT\r\n");
}

// Only the note line holding the password is dropped; the following line of the same piece still
// shows. The outgoing header is dropped as a whole.
TEST(SmtpTrace, ALineHoldingThePasswordIsLeftOutWherever) {
    EXPECT_EQ(shown({{CURLINFO_TEXT, "note with s3cret inside\nnext note\n"},
                     {CURLINFO_HEADER_OUT, "AUTHORIZE s3cret\r\n"}}),
              "* next note\n");
    // An empty password matches nothing.
    EXPECT_EQ(shown({{CURLINFO_TEXT, "note\n"}}, ""), "* note\n");
}

}  // namespace
}  // namespace vt
