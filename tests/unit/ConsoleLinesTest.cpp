// The console's lines stay whole when threads print them piece by piece at the same moment.

#include "system/ConsoleLines.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <mutex>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace vt {
namespace {

// Where the whole lines go: what arrived, and how often it was flushed.
class Collected : public std::streambuf {
public:
    std::string text;
    int flushes = 0;

protected:
    int_type overflow(int_type character) override {
        text.push_back(traits_type::to_char_type(character));
        return character;
    }
    std::streamsize xsputn(const char* bytes, std::streamsize count) override {
        text.append(bytes, static_cast<size_t>(count));
        return count;
    }
    int sync() override {
        ++flushes;
        return 0;
    }
};

// Eight threads print lines of five pieces each, numbers among them as the service prints its
// ports and errors: every line arrives whole, and each thread's lines in their order.
TEST(ConsoleLines, LinesPrintedByThreadsAtOnceArriveWhole) {
    constexpr int THREADS = 8;
    constexpr int LINES = 2000;
    Collected target;
    {
        ConsoleLines lines(&target);
        std::ostream out(&lines);
        std::vector<std::thread> printers;
        for (int thread = 0; thread < THREADS; ++thread) {
            printers.emplace_back([&out, thread] {
                for (int line = 0; line < LINES; ++line) {
                    out << "thread " << thread << " line " << line << " end";
                    if (line % 2)
                        out << std::endl;
                    else
                        out << '\n';
                }
            });
        }
        for (std::thread& printer : printers)
            printer.join();
    }
    std::istringstream arrived(target.text);
    std::map<int, int> nextLineOf;
    std::string line;
    int count = 0;
    while (std::getline(arrived, line)) {
        int thread = -1;
        int number = -1;
        char end[4] = {};
        ASSERT_EQ(std::sscanf(line.c_str(), "thread %d line %d %3s", &thread, &number, end), 3)
            << line;
        ASSERT_EQ(line,
                  "thread " + std::to_string(thread) + " line " + std::to_string(number) + " end");
        ASSERT_EQ(number, nextLineOf[thread]++) << line;
        ++count;
    }
    EXPECT_EQ(count, THREADS * LINES);
    EXPECT_GE(target.flushes, THREADS * LINES / 2);
}

// The unfinished end of a line waits for its newline, also through a flush; a thread that ends
// without one still has it printed.
TEST(ConsoleLines, AnUnfinishedLineIsPrintedAtItsNewlineOrItsThreadsEnd) {
    Collected target;
    ConsoleLines lines(&target);
    std::ostream out(&lines);
    std::thread printer([&] {
        out << "uploading " << 42 << std::flush;
        EXPECT_EQ(target.text, "");
        out << " percent\nleft without a newline";
    });
    printer.join();
    EXPECT_EQ(target.text, "uploading 42 percent\nleft without a newline");
}

}  // namespace
}  // namespace vt
