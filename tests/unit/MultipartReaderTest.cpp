/*
 * Checks MultipartReader, which takes a multipart body in pieces through feed and reports each
 * part through three handlers: a begin with the part's file name, any number of non-empty data
 * pieces, and an end. Recorder turns those calls into transcript text. readInPieces feeds a body
 * cut at given offsets and collects what feed, complete and failed report. Every body in the table
 * is read at every possible cut, to show that the result does not depend on where the pieces
 * break. Further tests cover file names, boundary parsing, random binary data and handlers that
 * refuse.
 */
#include "api/MultipartReader.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace vt {
namespace {

// What the reader reported, with the pieces of one part's data joined, so that a body gives the
// same transcript however it is cut into pieces.
struct Transcript {
    std::string events;
    bool fed = true;
    bool complete = false;
};

class Recorder {
public:
    // The handlers come in the order begin, data, end, and each returns true to let reading go on.
    // closeData runs before a begin, before an end and at finish, so all data pieces between two
    // other events are joined into one bracket.
    MultipartReader::Handlers handlers() {
        return {
            [this](const std::string& filename) {
                closeData();
                events += "begin(" + filename + ")";
                return true;
            },
            [this](const char* data, size_t size) {
                // Every data call must carry at least one byte, wherever the body was cut.
                EXPECT_GT(size, 0u);
                data_.append(data, size);
                inData = true;
                return true;
            },
            [this]() {
                closeData();
                events += "end;";
                return true;
            },
        };
    }
    std::string finish() {
        closeData();
        return events;
    }

private:
    void closeData() {
        // A part that had no data gets no brackets at all, so an empty part reads as
        // begin(...)end;.
        if (inData)
            events += "[" + data_ + "]";
        data_.clear();
        inData = false;
    }
    std::string events;
    std::string data_;
    bool inData = false;
};

Transcript readInPieces(const std::string& body, const std::vector<size_t>& cuts) {
    Recorder recorder;
    MultipartReader reader("Bnd", recorder.handlers());
    Transcript result;
    size_t from = 0;
    for (size_t cut : cuts) {
        // feed is called on the left of the && so every piece is still fed after a failure; fed
        // stays false once any piece was refused.
        result.fed = reader.feed(body.data() + from, cut - from) && result.fed;
        from = cut;
    }
    result.fed = reader.feed(body.data() + from, body.size() - from) && result.fed;
    result.complete = reader.complete();
    result.events = recorder.finish();
    // failed() must agree with what the feeds returned.
    EXPECT_EQ(reader.failed(), !result.fed);
    return result;
}

const std::string FILE_HEAD = "Content-Disposition: form-data; name=\"f\"; filename=\"a.swu\"\r\n";

struct BodyCase {
    const char* name;
    std::string body;
    std::string events;
    bool fed;
    bool complete;
};

std::vector<BodyCase> bodyCases() {
    // A delimiter is CRLF, two dashes and Bnd, followed by optional blanks and CRLF, or by two
    // dashes to close the body; only the first delimiter needs no CRLF in front of it. An end is
    // reported only once the whole next delimiter line has been read, and complete is true only
    // after the closing delimiter.
    return {
        {"one file part", "--Bnd\r\n" + FILE_HEAD + "\r\nabc\r\n--Bnd--\r\n",
         "begin(a.swu)[abc]end;", true, true},
        {"preamble and epilogue skipped",
         "preamble\r\n--Bnd\r\n" + FILE_HEAD + "\r\nabc\r\n--Bnd--\r\nepilogue\r\n--Bnd\r\n",
         "begin(a.swu)[abc]end;", true, true},
        {"field then file",
         "--Bnd\r\nContent-Disposition: form-data; name=\"x\"\r\n\r\n1\r\n--Bnd\r\n" + FILE_HEAD +
             "Content-Type: application/octet-stream\r\n\r\nzz\r\n--Bnd--",
         "begin()[1]end;begin(a.swu)[zz]end;", true, true},
        {"data that begin like a delimiter are data",
         "--Bnd\r\n" + FILE_HEAD + "\r\n\r\n--Bn\r\r\n-\r\n--Bx--Bnd\r\n--Bnd--",
         "begin(a.swu)[\r\n--Bn\r\r\n-\r\n--Bx--Bnd]end;", true, true},
        {"a CR right before the delimiter", "--Bnd\r\n" + FILE_HEAD + "\r\nx\r\r\n--Bnd--",
         "begin(a.swu)[x\r]end;", true, true},
        {"an empty part", "--Bnd\r\n" + FILE_HEAD + "\r\n\r\n--Bnd--", "begin(a.swu)end;", true,
         true},
        {"a part without headers", "--Bnd\r\n\r\nq\r\n--Bnd--", "begin()[q]end;", true, true},
        {"blanks after a delimiter", "--Bnd \t\r\n" + FILE_HEAD + "\r\nq\r\n--Bnd--",
         "begin(a.swu)[q]end;", true, true},
        {"cut off in the data: the part never ends", "--Bnd\r\n" + FILE_HEAD + "\r\nabc",
         "begin(a.swu)[abc]", true, false},
        {"cut off inside the closing delimiter", "--Bnd\r\n" + FILE_HEAD + "\r\nabc\r\n--Bn",
         "begin(a.swu)[abc]", true, false},
        {"cut off after a delimiter without its dashes",
         "--Bnd\r\n" + FILE_HEAD + "\r\nabc\r\n--Bnd", "begin(a.swu)[abc]", true, false},
        {"cut off after a part's whole delimiter line",
         "--Bnd\r\n" + FILE_HEAD + "\r\nabc\r\n--Bnd\r\nContent-Dis", "begin(a.swu)[abc]end;", true,
         false},
        {"no delimiter at all", "just text\r\n--Bn", "", true, false},
        {"a delimiter followed by other text", "--Bnd\r\n" + FILE_HEAD + "\r\nabc\r\n--Bndx",
         "begin(a.swu)[abc]", false, false},
        {"a single dash after a delimiter", "--Bnd\r\n" + FILE_HEAD + "\r\nabc\r\n--Bnd-x",
         "begin(a.swu)[abc]", false, false},
        {"a lone CR after a delimiter", "--Bnd\r\r\n", "", false, false},
        {"a header block above the limit",
         "--Bnd\r\nX-Long: " + std::string(MultipartReader::HEADER_LIMIT, 'h') + "\r\n\r\n", "",
         false, false},
    };
}

TEST(MultipartReaderTest, GivesTheSameTranscriptHoweverTheBodyIsCut) {
    for (const BodyCase& c : bodyCases()) {
        SCOPED_TRACE(c.name);
        // The cut sets are no cut, one cut at each inner offset, and a cut between every two
        // bytes; a 10-byte body gives 1 + 9 + 1 = 11 sets.
        std::vector<std::vector<size_t>> cutSets{{}};
        std::vector<size_t> everyByte;
        for (size_t i = 1; i < c.body.size(); ++i) {
            cutSets.push_back({i});
            everyByte.push_back(i);
        }
        cutSets.push_back(everyByte);
        for (const auto& cuts : cutSets) {
            SCOPED_TRACE(cuts.size() == 1 ? "cut at " + std::to_string(cuts[0])
                                          : std::to_string(cuts.size()) + " cuts");
            const Transcript got = readInPieces(c.body, cuts);
            EXPECT_EQ(got.events, c.events);
            EXPECT_EQ(got.fed, c.fed);
            EXPECT_EQ(got.complete, c.complete);
        }
    }
}

TEST(MultipartReaderTest, ReadsTheFileNameOfTheContentDisposition) {
    // The filename parameter matches in any letter case. Its value may be quoted or bare, with
    // trailing blanks on a bare value dropped, and a quoted value may hold semicolons and escaped
    // quotes. filename* is not read, and an absent or empty parameter gives an empty name. The
    // header name is accepted in lower case here and capitalised in FILE_HEAD.
    const std::vector<std::pair<std::string, std::string>> cases{
        {"form-data; name=\"f\"; filename=\"update.swu\"", "update.swu"},
        {"form-data; filename=plain.swu ; name=f", "plain.swu"},
        {"form-data; name=\"f\"; FileName=\"Case.swu\"", "Case.swu"},
        {"form-data; name=\"f;filename=no\"; filename=\"q\\\"uote;d.swu\"", "q\"uote;d.swu"},
        {"form-data; name=\"f\"; filename*=UTF-8''x.swu", ""},
        {"form-data; name=\"f\"", ""},
        {"form-data; name=\"f\"; filename=\"\"", ""},
    };
    for (const auto& [disposition, filename] : cases) {
        SCOPED_TRACE(disposition);
        const std::string body =
            "--Bnd\r\ncontent-disposition: " + disposition + "\r\n\r\nx\r\n--Bnd--";
        EXPECT_EQ(readInPieces(body, {}).events, "begin(" + filename + ")[x]end;");
    }
}

TEST(MultipartReaderTest, TakesTheBoundaryFromTheContentType) {
    // The media type and the parameter name match in any case, and a quoted boundary may hold
    // blanks and a colon. A boundary that is empty, holds a line break or is longer than 70
    // characters gives nullopt, as does any type other than multipart/form-data.
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases{
        {"multipart/form-data; boundary=abc", "abc"},
        {"multipart/form-data;boundary=\"a b:c\"", "a b:c"},
        {"Multipart/Form-Data; charset=utf-8; BOUNDARY=----x", "----x"},
        {"multipart/form-data", std::nullopt},
        {"multipart/form-data; boundary=", std::nullopt},
        {"multipart/form-data; boundary=\"a\r\nb\"", std::nullopt},
        {"multipart/form-data; boundary=" + std::string(71, 'b'), std::nullopt},
        {"multipart/form-data; boundary=" + std::string(70, 'b'), std::string(70, 'b')},
        {"multipart/mixed; boundary=abc", std::nullopt},
        {"application/json", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [type, boundary] : cases) {
        SCOPED_TRACE(type);
        EXPECT_EQ(MultipartReader::boundaryOf(type), boundary);
    }
}

TEST(MultipartReaderTest, BinaryDataInRandomPiecesArriveUnchanged) {
    // The fixed seed makes the payload and the cuts the same on every run.
    std::mt19937 random(7);
    // Bytes from a small alphabet, so that line breaks, dashes and pieces of the boundary
    // meet often.
    const std::string alphabet = "\r\n-Bnd";
    std::string payload;
    for (int i = 0; i < 200000; ++i)
        payload.push_back(alphabet[random() % alphabet.size()]);
    const std::string body = "--Bnd\r\n" + FILE_HEAD + "\r\n" + payload + "\r\n--Bnd--\r\n";
    std::vector<size_t> cuts;
    // Offsets step by 1 to 97 bytes. The first offset is always 0, and it is erased next because a
    // cut there would feed an empty first piece.
    for (size_t at = 0; at < body.size(); at += 1 + random() % 97)
        cuts.push_back(at);
    cuts.erase(cuts.begin());
    const Transcript got = readInPieces(body, cuts);
    EXPECT_TRUE(got.fed);
    EXPECT_TRUE(got.complete);
    EXPECT_EQ(got.events, "begin(a.swu)[" + payload + "]end;");
}

TEST(MultipartReaderTest, AHandlerThatSaysNoStopsTheReading) {
    struct StopCase {
        const char* name;
        bool beginAnswer, dataAnswer, endAnswer;
        int begins, datas, ends;
    };
    const std::vector<StopCase> cases{
        {"at the part's start", false, true, true, 1, 0, 0},
        {"at its data", true, false, true, 1, 1, 0},
        {"at its end", true, true, false, 1, 1, 1},
    };
    const std::string body = "--Bnd\r\n" + FILE_HEAD + "\r\nabc\r\n--Bnd\r\n\r\nd\r\n--Bnd--";
    for (const StopCase& c : cases) {
        SCOPED_TRACE(c.name);
        int begins = 0, datas = 0, ends = 0;
        // The counters are shared with the handlers by reference, and each handler counts its call
        // before giving the case's answer.
        MultipartReader reader("Bnd", {[&](const std::string&) { return ++begins, c.beginAnswer; },
                                       [&](const char*, size_t) { return ++datas, c.dataAnswer; },
                                       [&]() { return ++ends, c.endAnswer; }});
        // A refusal fails this feed, and every later feed fails too, even one that carries the
        // closing delimiter.
        EXPECT_FALSE(reader.feed(body.data(), body.size()));
        EXPECT_FALSE(reader.feed("--Bnd--", 7));
        EXPECT_TRUE(reader.failed());
        EXPECT_FALSE(reader.complete());
        // No handler runs after the refusal. Refusing the first begin leaves data and end
        // uncalled, and refusing the first end still keeps the second part from beginning.
        EXPECT_EQ(begins, c.begins);
        EXPECT_EQ(datas, c.datas);
        EXPECT_EQ(ends, c.ends);
    }
}

}  // namespace
}  // namespace vt
