#include "records/Datastorage.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <limits>
#include <system_error>

#include "platform/CommandRunner.h"
#include "platform/FileContent.h"
#include "platform/Platform.h"
#include "records/NumberFormat.h"

namespace vt {
namespace {

constexpr uint64_t HOUR_MS = 3600000;
constexpr uint64_t SAVE_INTERVAL_MS = 600000;
constexpr uint64_t READ_WINDOW_MS = 12 * HOUR_MS;
constexpr uint64_t WEEK_MS = 7 * 24 * HOUR_MS;
constexpr int SLICES_BETWEEN_SAMPLES = 10;
const char* const HISTORY_DIR = "/data/csvs";
// Twenty numbers and a timestamp make a sample line of about this many bytes.
constexpr size_t CSV_LINE_ESTIMATE = 128;
constexpr size_t CSV_VALUES = 21;

// The CSV columns before the timestamp, in file order.
constexpr float Datastorage::Record::*CSV_FIELDS[] = {
    &Datastorage::Record::temperature,
    &Datastorage::Record::humidity,
    &Datastorage::Record::vpd,
    &Datastorage::Record::co2,
    &Datastorage::Record::ph,
    &Datastorage::Record::ec,
    &Datastorage::Record::nl_temp,
    &Datastorage::Record::light,
    &Datastorage::Record::light_percent,
    &Datastorage::Record::heating,
    &Datastorage::Record::dehumidify,
    &Datastorage::Record::humidify,
    &Datastorage::Record::co2_vent,
    &Datastorage::Record::fan_out,
    &Datastorage::Record::fan_rpm,
    &Datastorage::Record::is_day,
    &Datastorage::Record::dosing_ec,
    &Datastorage::Record::dosing_phup,
    &Datastorage::Record::dosing_phdown,
    &Datastorage::Record::chiller,
};
static_assert(sizeof(CSV_FIELDS) / sizeof(CSV_FIELDS[0]) == 20);

uint64_t hourStart(uint64_t ms) {
    return ms - ms % HOUR_MS;
}

uint64_t saturatingSub(uint64_t a, uint64_t b) {
    return a > b ? a - b : 0;
}

// About the bytes a read keeps of these files when it takes every `every`-th line.
size_t keptSize(const std::vector<std::string>& files, uint32_t every) {
    uintmax_t total = 0;
    for (const std::string& path : files) {
        std::error_code missing;
        const uintmax_t size = std::filesystem::file_size(platform::path(path), missing);
        if (!missing)
            total += size;
    }
    return static_cast<size_t>(total / std::max<uint32_t>(every, 1));
}

// True when [begin, end) is a timestamp in digits within the hour file's hour or the hour
// before it (a save ten minutes after the last one puts the samples from the end of an hour
// into the next hour's file). A timestamp cut short is at least ten times too small and falls
// out; one run together with the next line's first value is too large.
bool timestampFitsHour(const char* begin, const char* end, uint64_t hour) {
    constexpr size_t MAX_DIGITS = std::numeric_limits<uint64_t>::digits10;
    if (end - begin > static_cast<ptrdiff_t>(MAX_DIGITS))
        return false;
    uint64_t timestamp = 0;
    for (const char* digit = begin; digit < end; ++digit) {
        if (*digit < '0' || *digit > '9')
            return false;
        timestamp = timestamp * 10 + static_cast<uint64_t>(*digit - '0');
    }
    return timestamp >= saturatingSub(hour, HOUR_MS) &&
           (timestamp < hour || timestamp - hour < HOUR_MS);
}

// True when the line holds one sample of the hour file of `hour`: 21 values, none of them
// empty, the last a timestamp of that hour. A save cut short by a power cut or a kill leaves a
// partial line, which is not handed out as a sample.
bool holdsOneSample(const char* line, size_t length, uint64_t hour) {
    const char* const end = line + length;
    const char* value = line;
    for (size_t values = 1;; ++values) {
        const auto* separator =
            static_cast<const char*>(std::memchr(value, ';', static_cast<size_t>(end - value)));
        const char* valueEnd = separator != nullptr ? separator : end;
        if (valueEnd == value || values > CSV_VALUES)
            return false;
        if (separator == nullptr)
            return values == CSV_VALUES && timestampFitsHour(value, end, hour);
        value = separator + 1;
    }
}

// Appends `text` to the file at the real path `path` (created when missing) in one write. A
// file whose last line was cut (it does not end in a line feed) first gets its line feed, so
// that the cut line stays a line of its own instead of swallowing the first new sample.
void appendLines(const std::string& path, const std::string& text) {
    const int fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0)
        return;
    struct stat info {};
    char last = '\n';
    if (::fstat(fd, &info) == 0 && info.st_size > 0 && ::pread(fd, &last, 1, info.st_size - 1) != 1)
        last = '\n';
    const std::string bytes = last == '\n' ? text : "\n" + text;
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t written = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            break;
        done += static_cast<size_t>(written);
    }
    ::close(fd);
}

}  // namespace

uint64_t Datastorage::systemClock() {
    using namespace std::chrono;
    return static_cast<uint64_t>(
        duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count());
}

Datastorage::Datastorage(const StatusSource& controller)
    : Datastorage(controller, &Datastorage::systemClock) {}

Datastorage::Datastorage(const StatusSource& controller, Clock clock,
                         std::chrono::milliseconds slice)
    : controller(controller), clock(std::move(clock)), slice(slice) {
    lastSave = this->clock();
    running = true;
    sampler = std::thread([this] { sample(); });
    platform::runCommand("mkdir -p " + platform::shellPath(HISTORY_DIR));
}

Datastorage::~Datastorage() {
    std::cout << "DESTRUCT" << std::endl;
    save();
    {
        std::lock_guard<std::mutex> guard(wakeLock);
        running = false;
    }
    wake.notify_all();
    if (sampler.joinable())
        sampler.join();
    std::cout << "joined api datastorage" << std::endl;
}

float Datastorage::vaporPressureDeficit(float temperature, float humidity) {
    // Saturation pressure by the Tetens formula (FAO-56), in kPa.
    const float saturation =
        static_cast<float>(0.6108 * std::exp(17.27 * temperature / (temperature + 237.3)));
    const float actual = static_cast<float>(humidity / 100.0 * saturation);
    return (saturation - actual) * 1000.0f;
}

Datastorage::Record Datastorage::makeRecord(const ControlStatus& status, uint64_t timestamp) {
    Record record{};
    record.temperature = status.temperature;
    record.humidity = status.humidity;
    record.vpd = vaporPressureDeficit(status.temperature, status.humidity);
    record.co2 = status.co2;
    record.ph = status.ph;
    record.ec = status.ec;
    record.nl_temp = status.nl_temp;
    record.light = status.light;
    record.light_percent = status.light_percent;
    record.heating = status.heating;
    record.dehumidify = status.dehumidify;
    record.humidify = status.humidify;
    record.co2_vent = status.co2_vent;
    record.fan_out = status.fan_out;
    record.fan_rpm = status.fan_rpm;
    record.is_day = status.is_day;
    record.dosing_ec = status.dosing_ec;
    record.dosing_phup = status.dosing_phup;
    record.dosing_phdown = status.dosing_phdown;
    record.chiller = status.chiller;
    record.timestamp = timestamp;
    return record;
}

// Sleeps `slices` slices in one wait, so that the sampler wakes only for its work; false as
// soon as the object is being destroyed. A spurious wake-up waits for the rest of the time.
bool Datastorage::pause(int slices) {
    std::unique_lock<std::mutex> guard(wakeLock);
    return !wake.wait_for(guard, slices * slice, [this] { return !running; });
}

void Datastorage::sample() {
    // The board's status means nothing until it has reported once.
    while (!controller.isLinkUp()) {
        if (!pause(1))
            return;
    }
    uint64_t reportsSampled = 0;
    while (running) {
        const uint64_t now = clock();
        // A silent board leaves its last readings in the status. Recording them again would
        // draw a steady line of readings the board never sent; the history keeps a gap.
        const uint64_t reports = controller.statusReports();
        const bool reported = reports != reportsSampled;
        reportsSampled = reports;
        Record record{};
        if (reported)
            record = makeRecord(controller.getStatus(), now);
        bool due;
        {
            std::lock_guard<std::mutex> guard(dataLock);
            // Once held back nothing is ever written again: samples would only pile up in
            // memory for as long as the reboot after the reset keeps us waiting.
            if (savesHeldBack)
                return;
            if (reported)
                unsaved.push_back(record);
            due = now - lastSave > SAVE_INTERVAL_MS;
        }
        if (due)
            save();
        if (!pause(SLICES_BETWEEN_SAMPLES))
            return;
    }
}

void Datastorage::save() {
    std::lock_guard<std::mutex> saving(saveLock);
    if (savesHeldBack)
        return;
    const uint64_t now = clock();
    const std::string path = filePath(now);
    {
        std::lock_guard<std::mutex> guard(dataLock);
        std::cout << "Saving " << unsaved.size() << " entries to " << path << std::endl;
        // A file that cannot be written loses these samples; the history goes on with the next.
        appendLines(platform::path(path), toCsvLocked());
        lastSave = now;
        unsaved.clear();
    }
    platform::runCommand("find " + platform::shellPath(HISTORY_DIR) +
                         "/* -mtime +30 -exec rm {} \\;");
}

void Datastorage::holdBackSaves() {
    // Taking the save lock waits for a save that is already writing.
    std::lock_guard<std::mutex> saving(saveLock);
    savesHeldBack = true;
    std::lock_guard<std::mutex> guard(dataLock);
    unsaved.clear();
}

std::string Datastorage::toCsv() {
    std::lock_guard<std::mutex> guard(dataLock);
    return toCsvLocked();
}

std::string Datastorage::toCsvLocked() const {
    std::string text;
    text.reserve(unsaved.size() * CSV_LINE_ESTIMATE);
    for (const Record& record : unsaved) {
        for (float Record::*field : CSV_FIELDS) {
            text += formatNumber(record.*field);
            text += ';';
        }
        text += std::to_string(record.timestamp);
        text += '\n';
    }
    return text;
}

std::string Datastorage::filePath(uint64_t ms) {
    return std::string(HISTORY_DIR) + "/" + std::to_string(hourStart(ms)) + ".csv";
}

std::vector<std::string> Datastorage::filesInRange(uint64_t from, uint64_t to) {
    std::vector<std::string> files;
    for (uint64_t hour = hourStart(from); hour < to; hour += HOUR_MS) {
        files.push_back(filePath(hour));
        // The last hour of the u64 range has no successor; stepping past it would wrap to 0.
        if (hour > std::numeric_limits<uint64_t>::max() - HOUR_MS)
            break;
    }
    return files;
}

std::string Datastorage::read(uint64_t from, uint64_t to, uint32_t every) {
    std::cout << "REQ:" << from << " " << to << std::endl;
    // At most 12 hours back from `to`; a `to` within 12 hours of the epoch reaches back to 0.
    const uint64_t start = std::max(from, saturatingSub(to, READ_WINDOW_MS));
    const std::vector<std::string> files = filesInRange(start, to);
    std::cout << "FILECOUNT:" << files.size() << std::endl;

    std::string result;
    std::string content;
    // Runs on across the files, so the thinning does not restart with every hour.
    uint32_t counter = every - 1;
    std::lock_guard<std::mutex> guard(dataLock);
    // Twelve hours of samples make a large answer: one allocation instead of a doubling series
    // of them, each copying what was read so far.
    const bool withUnsaved = lastSave < to;
    result.reserve(keptSize(files, every) + (withUnsaved ? unsaved.size() * CSV_LINE_ESTIMATE : 0));
    uint64_t hour = hourStart(start);
    for (const std::string& path : files) {
        const uint64_t fileHour = hour;
        hour += HOUR_MS;
        if (!platform::readFileInto(platform::path(path), content)) {
            std::cout << "FILE NOT FOUND:" << path << std::endl;
            continue;
        }
        std::cout << "READ FILE:" << path << std::endl;
        size_t begin = 0;
        while (begin < content.size()) {
            size_t end = content.find('\n', begin);
            if (end == std::string::npos)
                end = content.size();
            if (!holdsOneSample(content.data() + begin, end - begin, fileHour)) {
                begin = end + 1;
                continue;
            }
            counter += 1;
            if (counter == every) {
                result.append(content, begin, end - begin);
                result += '\n';
                counter = 0;
            }
            begin = end + 1;
        }
    }
    if (withUnsaved)
        result += toCsvLocked();
    return result;
}

void Datastorage::copyLastWeek(const std::string& dir) {
    const uint64_t now = clock();
    const std::filesystem::path target =
        !dir.empty() && dir.front() == '/' ? platform::path(dir) : dir;
    // In process and only the hours that have a file: a command for each of the week's 169
    // hours cost about a second, and one error line for each hour without samples.
    for (const std::string& path : filesInRange(saturatingSub(now, WEEK_MS), now)) {
        const std::filesystem::path source = platform::path(path);
        std::error_code error;
        if (!std::filesystem::is_regular_file(source, error))
            continue;
        std::filesystem::copy_file(source, target / source.filename(),
                                   std::filesystem::copy_options::overwrite_existing, error);
        if (error)
            std::cout << "EXPORT: cannot copy " << path << " (" << error.message() << ")"
                      << std::endl;
    }
}

}  // namespace vt
