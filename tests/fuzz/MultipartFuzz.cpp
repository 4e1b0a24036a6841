// The upload body as the network delivers it: the streaming multipart reader must report the
// same parts, the same bytes and the same outcome however the body is cut into pieces.
//
// Input: one byte of settings (low four bits: the number of cuts; high four bits: the part
// begin or end whose handler stops the reading, 0 for none), two bytes per cut position, then the
// request's Content-Type up to the first line feed, then the body. The body is read whole, cut at
// the given positions, and one byte at a time; any difference aborts.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "api/MultipartReader.h"

namespace {

// What one reading reported, with the pieces of a part's data joined.
struct Transcript {
    std::string events;
    bool fed = true;
    bool complete = false;
    bool failed = false;

    bool operator==(const Transcript& other) const {
        return events == other.events && fed == other.fed && complete == other.complete &&
               failed == other.failed;
    }
};

// Records the handler calls and checks their order. The part begin or end numbered `stopAt`
// (from 1) returns false; data calls never stop, as their number depends on the cuts.
class Recorder {
public:
    explicit Recorder(unsigned stopAt) : stopAt(stopAt) {}

    vt::MultipartReader::Handlers handlers() {
        return {[this](const std::string& filename) {
                    // A part begins only after the last one ended, and never after a stop.
                    if (inPart || stopped)
                        std::abort();
                    closeData();
                    inPart = true;
                    events += "begin(" + filename + ")";
                    return proceed();
                },
                [this](const char* data, size_t size) {
                    if (!inPart || stopped || size == 0)
                        std::abort();
                    pendingData.append(data, size);
                    inData = true;
                    return true;
                },
                [this]() {
                    if (!inPart || stopped)
                        std::abort();
                    closeData();
                    inPart = false;
                    events += "end;";
                    return proceed();
                }};
    }

    std::string finish() {
        closeData();
        return events;
    }

    bool stoppedReading() const { return stopped; }

private:
    bool proceed() {
        ++calls;
        stopped = calls == stopAt;
        return !stopped;
    }

    // Data reported in any number of pieces count as one run of bytes.
    void closeData() {
        if (inData)
            events += "[" + pendingData + "]";
        pendingData.clear();
        inData = false;
    }

    const unsigned stopAt;
    unsigned calls = 0;
    bool stopped = false;
    bool inPart = false;
    bool inData = false;
    std::string pendingData;
    std::string events;
};

Transcript read(const std::string& boundary, unsigned stopAt, const std::string& body,
                const std::vector<size_t>& cuts) {
    Recorder recorder(stopAt);
    vt::MultipartReader reader(boundary, recorder.handlers());
    Transcript transcript;
    size_t from = 0;
    for (size_t cut : cuts) {
        transcript.fed = reader.feed(body.data() + from, cut - from) && transcript.fed;
        from = cut;
    }
    transcript.fed = reader.feed(body.data() + from, body.size() - from) && transcript.fed;
    transcript.complete = reader.complete();
    transcript.failed = reader.failed();
    transcript.events = recorder.finish();
    // feed() answers false exactly when the reading failed; a stop is a failure.
    if (transcript.failed == transcript.fed || (recorder.stoppedReading() && !transcript.failed))
        std::abort();
    if (transcript.complete && transcript.failed)
        std::abort();
    return transcript;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0)
        return 0;
    const size_t cutCount = data[0] & 0x0f;
    const unsigned stopAt = data[0] >> 4;
    size_t used = 1 + 2 * cutCount;
    if (size < used)
        return 0;
    const std::string rest(reinterpret_cast<const char*>(data + used), size - used);
    const size_t lineEnd = rest.find('\n');
    if (lineEnd == std::string::npos)
        return 0;
    const std::optional<std::string> boundary =
        vt::MultipartReader::boundaryOf(rest.substr(0, lineEnd));
    if (!boundary)
        return 0;
    if (boundary->empty() || boundary->size() > 70 ||
        boundary->find_first_of("\r\n") != std::string::npos)
        std::abort();
    const std::string body = rest.substr(lineEnd + 1);

    std::vector<size_t> cuts;
    for (size_t i = 0; i < cutCount; ++i) {
        const size_t position = data[1 + 2 * i] | (size_t(data[2 + 2 * i]) << 8);
        cuts.push_back(position % (body.size() + 1));
    }
    std::sort(cuts.begin(), cuts.end());

    const Transcript whole = read(*boundary, stopAt, body, {});
    if (!(read(*boundary, stopAt, body, cuts) == whole))
        std::abort();
    std::vector<size_t> everyByte;
    for (size_t i = 1; i < body.size(); ++i)
        everyByte.push_back(i);
    if (!(read(*boundary, stopAt, body, everyByte) == whole))
        std::abort();
    return 0;
}
