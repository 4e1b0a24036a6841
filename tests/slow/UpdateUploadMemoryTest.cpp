// The largest update image the upload takes (just under its 512 MiB cap) streams through it
// without growing the process's memory by more than a few MiB: the body is never kept, only
// handed from the reader to the image file. The image file is a link to /dev/null here, so the
// run needs no disk for it.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "api/UpdateUpload.h"
#include "support/ConsoleCapture.h"
#include "support/Sandbox.h"

namespace vt {
namespace {

// The resident set of this process in KiB.
long residentKiB() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0)
            return std::stol(line.substr(6));
    }
    return -1;
}

TEST(UpdateUploadMemory, AnImageJustUnderTheCapStreamsInBoundedMemory) {
    test::Sandbox sandbox;
    std::filesystem::create_symlink("/dev/null", sandbox.path(UpdateUpload::IMAGE));
    std::atomic<int> starts{0};
    UpdateUpload upload{{[] { return false; }, [&](const std::string&) { return ++starts, true; }}};

    constexpr uint64_t IMAGE_SIZE = UpdateUpload::MAX_BODY_SIZE - (1 << 20);
    const std::string head =
        "--b0undary\r\nContent-Disposition: form-data; name=\"file\"; filename=\"big.swu\"\r\n\r\n";
    const std::string tail = "\r\n--b0undary--\r\n";
    // A piece of image bytes with line breaks and dashes, so the delimiter search is kept busy.
    std::string piece(256 * 1024, 'x');
    for (size_t i = 0; i < piece.size(); i += 97)
        piece.replace(i, 4, "\r\n--");

    const long before = residentKiB();
    long peak = before;
    test::ConsoleCapture console;
    const int status = upload.receive(
        "multipart/form-data; boundary=b0undary", [&](const UpdateUpload::Sink& sink) {
            if (!sink(head.data(), head.size()))
                return false;
            for (uint64_t sent = 0; sent < IMAGE_SIZE; sent += piece.size()) {
                const size_t size = size_t(std::min<uint64_t>(piece.size(), IMAGE_SIZE - sent));
                if (!sink(piece.data(), size))
                    return false;
                if (sent % (64 << 20) == 0)
                    peak = std::max(peak, residentKiB());
            }
            return sink(tail.data(), tail.size());
        });
    peak = std::max(peak, residentKiB());

    EXPECT_EQ(status, UpdateUpload::RECEIVED);
    EXPECT_EQ(starts, 1);
    EXPECT_TRUE(console.contains("GOT FILE:big.swu"));
    ASSERT_GT(before, 0);
    EXPECT_LT(peak - before, 4 * 1024) << "grew from " << before << " KiB to " << peak << " KiB";
}

}  // namespace
}  // namespace vt
