/*
 * Stands in for the platform's command runner. Every command is recorded under one mutex and then
 * either answered from the canned answers, run for real through platform::ShellRunner when a
 * pass-through rule accepts it, or treated as a success that did nothing. The query methods read
 * the record under the same mutex, so a test can check it while other threads still issue
 * commands. ScopedRecordingRunner installs one through platform::setCommandRunner for its own
 * lifetime.
 */
#include "support/RecordingRunner.h"

#include <sstream>

#include "platform/Platform.h"

namespace vt::test {

int RecordingRunner::run(const std::string& command) {
    {
        std::lock_guard<std::mutex> guard(lock);
        recorded.push_back(command);
        // A canned answer wins over a pass-through rule; a command that matches neither returns
        // status 0 without running.
        if (const Answer* canned = findAnswer(command))
            return canned->status;
        if (!shouldPass(command))
            return 0;
    }
    // The lock is released before the real command runs, so other threads can record while it
    // does.
    return platform::ShellRunner().run(command);
}

std::string RecordingRunner::read(const std::string& command) {
    {
        std::lock_guard<std::mutex> guard(lock);
        recorded.push_back(command);
        if (const Answer* canned = findAnswer(command))
            return canned->output;
        // A command that is not passed through gets empty output.
        if (!shouldPass(command))
            return "";
    }
    return platform::ShellRunner().read(command);
}

int RecordingRunner::spawn(const std::vector<std::string>& argv) {
    const std::string text = spawnText(argv);
    {
        std::lock_guard<std::mutex> guard(lock);
        recorded.push_back(text);
        // spawn also keeps the raw argument list, which commands() does not give.
        spawnedArgs.push_back(argv);
        if (const Answer* canned = findAnswer(text))
            return canned->status;
        if (!shouldPass(text))
            return 0;
    }
    return platform::ShellRunner().spawn(argv);
}

std::vector<std::vector<std::string>> RecordingRunner::spawned() const {
    std::lock_guard<std::mutex> guard(lock);
    return spawnedArgs;
}

void RecordingRunner::passThrough(Rule rule) {
    std::lock_guard<std::mutex> guard(lock);
    passRules.push_back(std::move(rule));
}

void RecordingRunner::answer(const std::string& fragment, const std::string& output, int status) {
    std::lock_guard<std::mutex> guard(lock);
    answers.push_back({fragment, output, status});
}

std::vector<std::string> RecordingRunner::commands() const {
    std::lock_guard<std::mutex> guard(lock);
    return recorded;
}

bool RecordingRunner::ran(const std::string& fragment) const {
    return count(fragment) > 0;
}

// Each recorded command counts once, however often the fragment occurs in it.
size_t RecordingRunner::count(const std::string& fragment) const {
    std::lock_guard<std::mutex> guard(lock);
    size_t n = 0;
    for (const auto& command : recorded) {
        if (command.find(fragment) != std::string::npos)
            ++n;
    }
    return n;
}

// Rules and canned answers stay; only the record of commands is emptied.
void RecordingRunner::clear() {
    std::lock_guard<std::mutex> guard(lock);
    recorded.clear();
    spawnedArgs.clear();
}

// Called with the lock already held by the caller, as findAnswer is.
bool RecordingRunner::shouldPass(const std::string& command) const {
    for (const auto& rule : passRules) {
        if (rule(command))
            return true;
    }
    return false;
}

const RecordingRunner::Answer* RecordingRunner::findAnswer(const std::string& command) const {
    // The first answer added that matches wins; an empty fragment matches every command.
    for (const auto& canned : answers) {
        if (command.find(canned.fragment) != std::string::npos)
            return &canned;
    }
    return nullptr;
}

ScopedRecordingRunner::ScopedRecordingRunner() : runner(std::make_shared<RecordingRunner>()) {
    platform::setCommandRunner(runner);
}

ScopedRecordingRunner::~ScopedRecordingRunner() {
    platform::setCommandRunner(nullptr);
}

std::string spawnText(const std::vector<std::string>& argv) {
    std::string text;
    for (size_t i = 0; i < argv.size(); ++i) {
        if (i > 0)
            text += ' ';
        // The program name stays bare; each later argument goes through platform::shellQuote.
        text += i == 0 ? argv[i] : platform::shellQuote(argv[i]);
    }
    return text;
}

RecordingRunner::Rule fileCommandsInside(const std::string& dir) {
    return [dir](const std::string& command) {
        std::istringstream words(command);
        std::string tool;
        words >> tool;
        if (tool != "mv" && tool != "cp" && tool != "mkdir" && tool != "find" && tool != "rm") {
            return false;
        }
        // Any shell control character refuses the command, except in a command holding the text
        // -exec rm {} \; as find uses it.
        if (command.find_first_of(";|&`$<>\n") != std::string::npos &&
            command.find("-exec rm {} \\;") == std::string::npos) {
            return false;
        }
        std::string word;
        bool namesPath = false;
        while (words >> word) {
            if (!word.empty() && word.front() == '\'')
                word = word.substr(1, word.size() - 2);
            if (!word.empty() && word.front() == '/') {
                // Each absolute word must start with dir plus a slash: with dir /tmp/s, "/tmp/s/a"
                // passes, while "/tmp/sx" or "/tmp/s" itself refuses the whole command. Relative
                // words are not checked.
                if (word.compare(0, dir.size() + 1, dir + "/") != 0)
                    return false;
                namesPath = true;
            }
        }
        // A command that names no absolute path is refused, so at least one path inside dir is
        // needed.
        return namesPath;
    };
}

}  // namespace vt::test
