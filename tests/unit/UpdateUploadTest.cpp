/*
 * Tests UpdateUpload::receive, which takes a content type, a BodyReader that pushes the body into
 * a Sink, and optionally a string for the failure text, and returns a status. The tests build
 * multipart bodies from small helpers and feed them in pieces of chosen sizes. FakeUpdater
 * supplies the running and start hooks, and each test checks the returned status. They also check
 * the lines printed to the console, the image file under the Sandbox and how often an update was
 * started.
 */
#include "api/UpdateUpload.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "support/ConsoleCapture.h"
#include "support/Sandbox.h"

namespace vt {
namespace {

using test::ConsoleCapture;
using test::Sandbox;

// The boundary XyZ here must match the delimiters written by filePart, fieldPart and CLOSE; change
// them together or no part will be found.
const std::string TYPE = "multipart/form-data; boundary=XyZ";

// One part named "file" with the given filename; the trailing CRLF belongs to the delimiter that
// follows, not to the content.
std::string filePart(const std::string& filename, const std::string& content) {
    return "--XyZ\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" + filename +
           "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + content + "\r\n";
}

// A part without a filename; receive still prints "GOT FILE:" with an empty name for it but stores
// nothing.
std::string fieldPart(const std::string& content) {
    return "--XyZ\r\nContent-Disposition: form-data; name=\"note\"\r\n\r\n" + content + "\r\n";
}

// The final delimiter; a body that lacks it counts as cut off and is answered 400.
const std::string CLOSE = "--XyZ--\r\n";

// The fixed seed 11 gives the same bytes on every run; each 32-bit draw is truncated to a char, so
// NUL, CR and LF all occur in the image and must pass through unchanged.
std::string randomBytes(size_t size) {
    std::mt19937 random(11);
    std::string bytes(size, '\0');
    for (char& c : bytes)
        c = static_cast<char>(random());
    return bytes;
}

// Hands the body on in pieces whose sizes cycle through `pieces`.
UpdateUpload::BodyReader inPieces(const std::string& body, std::vector<size_t> pieces) {
    // The closure holds its own copies of body and pieces, so it outlives the arguments; pieces
    // must not be empty or the modulo below divides by zero.
    return [body, pieces](const UpdateUpload::Sink& sink) {
        size_t at = 0;
        for (size_t i = 0; at < body.size(); ++i) {
            // The last piece is clipped to what is left: a 10-byte body with pieces {4, 3} goes
            // out as 4, 3 and then 3 rather than 4.
            const size_t size = std::min(pieces[i % pieces.size()], body.size() - at);
            // A false from the sink stops the feed, and the reader then returns false to receive.
            if (!sink(body.data() + at, size))
                return false;
            at += size;
        }
        return true;
    };
}

// The software update as the upload sees it: counts the starts, runs while told to.
struct FakeUpdater {
    // Atomics, because receive may call the hooks from another thread, as in the concurrent-upload
    // test.
    std::atomic<int> starts{0};
    std::atomic<bool> running{false};
    std::vector<std::string> images;
    // Guards images, which start appends to from whatever thread called receive.
    std::mutex lock;

    // Both lambdas capture this, so the FakeUpdater must outlive every UpdateUpload built from
    // these hooks.
    UpdateUpload::Updater hooks() {
        return {[this] { return running.load(); },
                [this](const std::string& image) {
                    std::lock_guard<std::mutex> guard(lock);
                    images.push_back(image);
                    ++starts;
                    return true;
                }};
    }
};

// Members are built in declaration order, so updater exists before upload takes its hooks.
class UpdateUploadTest : public ::testing::Test {
protected:
    Sandbox sandbox;
    FakeUpdater updater;
    UpdateUpload upload{updater.hooks()};
};

TEST_F(UpdateUploadTest, AnImageArrivesByteIdenticalHoweverItIsCut) {
    // 5.5 MiB is 5767168 bytes; the console line reads "RECEIVED 5 MB", so the size is printed in
    // whole megabytes with the half dropped.
    const std::string image = randomBytes(5 * 1048576 + 524288);  // 5.5 MiB
    const std::string body = filePart("update.swu", image) + CLOSE;
    struct CutCase {
        const char* name;
        std::vector<size_t> pieces;
    };
    const std::vector<CutCase> cases{
        {"one byte at a time", {1}},
        {"the opening boundary split after two bytes", {2, 65536}},
        {"the opening boundary split inside the boundary", {4, 3, 4096}},
        {"pieces of odd sizes", {4093, 1, 7, 65537}},
    };
    for (const CutCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Resets the image before each cut, so a case that left the file untouched fails the byte
        // comparison below.
        sandbox.writeFile(UpdateUpload::IMAGE, "old");
        ConsoleCapture console;
        const int before = updater.starts;
        EXPECT_EQ(upload.receive(TYPE, inPieces(body, c.pieces)), UpdateUpload::RECEIVED);
        // EXPECT_TRUE on == keeps gtest from printing two 5.5 MiB strings on a failure.
        EXPECT_TRUE(sandbox.readFile(UpdateUpload::IMAGE) == image);
        EXPECT_EQ(console.lines(),
                  (std::vector<std::string>{"GOT FILE:update.swu", "RECEIVED 5 MB"}));
        EXPECT_EQ(updater.starts, before + 1);
    }
    // Four cuts, four starts, each handed the same stored path.
    EXPECT_EQ(updater.images, std::vector<std::string>(4, "/tmp/upload/update.swu"));
}

// Each status is returned before the reader runs. The type match is case-sensitive, so
// "Multipart/..." is not multipart, and a missing or empty boundary counts as MALFORMED.
TEST_F(UpdateUploadTest, AnswersWithoutReadingABodyItCannotTake) {
    const std::vector<std::pair<std::string, int>> cases{
        {"application/json", UpdateUpload::NOT_MULTIPART},
        {"", UpdateUpload::NOT_MULTIPART},
        {"text/plain; boundary=XyZ", UpdateUpload::NOT_MULTIPART},
        {"Multipart/form-data; boundary=XyZ", UpdateUpload::NOT_MULTIPART},
        {"multipart/form-data", UpdateUpload::MALFORMED},
        {"multipart/form-data; boundary=", UpdateUpload::MALFORMED},
    };
    for (const auto& [type, status] : cases) {
        SCOPED_TRACE(type);
        bool read = false;
        EXPECT_EQ(upload.receive(type,
                                 [&](const UpdateUpload::Sink&) {
                                     read = true;
                                     return true;
                                 }),
                  status);
        EXPECT_FALSE(read);
    }
    EXPECT_EQ(updater.starts, 0);
    EXPECT_FALSE(sandbox.exists(UpdateUpload::IMAGE));
}

// A body that declares no length (chunked) is counted as it arrives and stopped past the cap,
// even while none of it is a file part yet.
TEST_F(UpdateUploadTest, ABodyPastTheCapIsStoppedAndRefused) {
    // The body is fed in 1 MiB pieces with no file part header at all.
    const std::string piece(1024 * 1024, 'u');
    size_t taken = 0;
    const int status = upload.receive(TYPE, [&](const UpdateUpload::Sink& sink) {
        // taken counts only the pieces the sink accepted; the 2× bound ends the loop even if the
        // cap never engaged.
        while (taken <= 2 * UpdateUpload::MAX_BODY_SIZE && sink(piece.data(), piece.size()))
            taken += piece.size();
        return false;
    });
    EXPECT_EQ(status, UpdateUpload::TOO_LARGE);
    // The sink accepted exactly MAX_BODY_SIZE bytes and refused the next piece.
    EXPECT_EQ(taken, UpdateUpload::MAX_BODY_SIZE);
    EXPECT_EQ(updater.starts, 0);
    EXPECT_FALSE(sandbox.exists(UpdateUpload::IMAGE));
}

TEST_F(UpdateUploadTest, BodiesThatStartNoUpdate) {
    struct NoUpdateCase {
        const char* name;
        std::string body;
        int status;
        std::vector<std::string> lines;
    };
    // The header of filePart("a.swu", ...) is 112 bytes, so cutting at 115 keeps "hal" of the
    // content: the name is printed, but the part never ends.
    const std::vector<NoUpdateCase> cases{
        {"a body cut off inside the file part",
         filePart("a.swu", "half").substr(0, 115),
         400,
         {"GOT FILE:a.swu"}},
        {"a body cut off before its closing dashes",
         filePart("a.swu", "abc") + "--XyZ",
         400,
         {"GOT FILE:a.swu"}},
        {"a file name with a terminal escape, printed escaped",
         filePart("\x1b[2K\tb.swu", "abc") + "--XyZ",
         400,
         {"GOT FILE:\\x1b[2K\\tb.swu"}},
        {"a field part only", fieldPart("hello") + CLOSE, 200, {"GOT FILE:", "RECEIVED 0 MB"}},
        {"a file part without a file name",
         filePart("", "data") + CLOSE,
         200,
         {"GOT FILE:", "RECEIVED 0 MB"}},
        {"a body that is no multipart at all", "just bytes", 400, {}},
    };
    for (const NoUpdateCase& c : cases) {
        SCOPED_TRACE(c.name);
        ConsoleCapture console;
        // Five-byte pieces split every delimiter and header across calls.
        EXPECT_EQ(upload.receive(TYPE, inPieces(c.body, {5})), c.status);
        EXPECT_EQ(console.lines(), c.lines);
        EXPECT_FALSE(sandbox.exists(UpdateUpload::IMAGE));
    }
    EXPECT_EQ(updater.starts, 0);
}

// An image that could not be stored is the upload's failure, with the reason for the grower.
TEST_F(UpdateUploadTest, AnImageThatCannotBeStoredIsNotStoredAndStartsNothing) {
    struct Case {
        const char* name;
        std::function<void()> spoil;
        const char* failure;
    };
    // The first case removes the directory so the open fails; the second links the image path to
    // /dev/full, so the open succeeds and the write fails with ENOSPC.
    const Case cases[] = {
        {"no upload directory", [&] { std::filesystem::remove_all(sandbox.path("/tmp/upload")); },
         "cannot open /tmp/upload/update.swu (No such file or directory)"},
        {"a full /tmp",
         [&] { std::filesystem::create_symlink("/dev/full", sandbox.path(UpdateUpload::IMAGE)); },
         "cannot write /tmp/upload/update.swu (No space left on device)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Recreated on every pass, because the first case deleted it.
        std::filesystem::create_directories(sandbox.path("/tmp/upload"));
        c.spoil();
        ConsoleCapture console;
        std::string failure;
        EXPECT_EQ(upload.receive(TYPE, inPieces(filePart("a.swu", "abc") + CLOSE, {64}), &failure),
                  UpdateUpload::NOT_STORED);
        EXPECT_EQ(failure, c.failure);
        EXPECT_EQ(console.lines().front(), "GOT FILE:a.swu");
        // std::filesystem::exists follows links and /dev/full exists, so this holds only if the
        // link itself is gone.
        EXPECT_FALSE(std::filesystem::exists(sandbox.path(UpdateUpload::IMAGE)));
    }
    EXPECT_EQ(updater.starts, 0);
}

// The field part prints an empty name; each file part starts one update, and the image holds the
// last part's content.
TEST_F(UpdateUploadTest, EachFilePartStartsOneUpdateOnceTheLastHasEnded) {
    const std::string body =
        fieldPart("x") + filePart("one.swu", "first") + filePart("two.swu", "second") + CLOSE;
    ConsoleCapture console;
    EXPECT_EQ(upload.receive(TYPE, inPieces(body, {3})), UpdateUpload::RECEIVED);
    EXPECT_EQ(console.lines(),
              (std::vector<std::string>{"GOT FILE:", "RECEIVED 0 MB", "GOT FILE:one.swu",
                                        "RECEIVED 0 MB", "GOT FILE:two.swu", "RECEIVED 0 MB"}));
    EXPECT_EQ(updater.starts, 2);
    EXPECT_EQ(sandbox.readFile(UpdateUpload::IMAGE), "second");
}

TEST_F(UpdateUploadTest, ALaterFilePartNeverOverwritesTheImageOfARunningUpdate) {
    const std::string body = filePart("one.swu", "first") + filePart("two.swu", "second") + CLOSE;
    UpdateUpload::Updater hooks = updater.hooks();
    // The wrapped start marks the updater running, so when the second file part arrives an update
    // is running; receive answers BUSY and the first image stays.
    UpdateUpload startsAndRuns{{hooks.running, [&](const std::string& image) {
                                    updater.running = true;
                                    return hooks.start(image);
                                }}};
    EXPECT_EQ(startsAndRuns.receive(TYPE, inPieces(body, {7})), UpdateUpload::BUSY);
    EXPECT_EQ(updater.starts, 1);
    EXPECT_EQ(sandbox.readFile(UpdateUpload::IMAGE), "first");
}

TEST_F(UpdateUploadTest, AnUploadWhileAnUpdateRunsTouchesNeitherImageNorUpdate) {
    sandbox.writeFile(UpdateUpload::IMAGE, "being installed");
    // With an update already running, receive answers BUSY before the body is read.
    updater.running = true;
    bool read = false;
    EXPECT_EQ(upload.receive(TYPE,
                             [&](const UpdateUpload::Sink&) {
                                 read = true;
                                 return true;
                             }),
              UpdateUpload::BUSY);
    EXPECT_FALSE(read);
    EXPECT_EQ(updater.starts, 0);
    EXPECT_EQ(sandbox.readFile(UpdateUpload::IMAGE), "being installed");
}

TEST_F(UpdateUploadTest, OfTwoConcurrentUploadsTheSecondIsRefused) {
    const std::string body = filePart("a.swu", "image") + CLOSE;
    std::promise<void> firstReading;
    std::promise<void> secondAnswered;
    std::shared_future<void> mayFinish = secondAnswered.get_future().share();
    auto first = std::async(std::launch::async, [&] {
        return upload.receive(TYPE, [&](const UpdateUpload::Sink& sink) {
            // The first upload takes 10 bytes, signals, then blocks inside receive until the
            // second has been answered.
            sink(body.data(), 10);
            firstReading.set_value();
            mayFinish.wait();
            return sink(body.data() + 10, body.size() - 10);
        });
    });
    // Waits until the first upload is inside receive before trying the second.
    firstReading.get_future().wait();
    bool secondRead = false;
    EXPECT_EQ(upload.receive(TYPE,
                             [&](const UpdateUpload::Sink&) {
                                 secondRead = true;
                                 return true;
                             }),
              UpdateUpload::BUSY);
    // Releases the first upload only after the second got its answer, so the two really
    // overlapped.
    secondAnswered.set_value();
    EXPECT_EQ(first.get(), UpdateUpload::RECEIVED);
    EXPECT_FALSE(secondRead);
    EXPECT_EQ(updater.starts, 1);
    EXPECT_EQ(sandbox.readFile(UpdateUpload::IMAGE), "image");

    // Once the first has been received (and its update is over) the next one is taken.
    EXPECT_EQ(upload.receive(TYPE, inPieces(body, {100})), UpdateUpload::RECEIVED);
    // FakeUpdater never sets running, so once the first receive returned, a new upload is
    // accepted.
    EXPECT_EQ(updater.starts, 2);
}

}  // namespace
}  // namespace vt
