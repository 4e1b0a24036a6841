#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/CommandRunner.h"

namespace vt::test {

// Records every command instead of running it. A test may pass chosen commands through to the
// shell (e.g. "mv"/"cp" inside a sandbox) and give canned output to others.
class RecordingRunner : public platform::CommandRunner {
public:
    using Rule = std::function<bool(const std::string& command)>;

    int run(const std::string& command) override;
    std::string read(const std::string& command) override;
    // Records the call as one text (each argument shell-quoted, see spawnText) and keeps the
    // argument list; runs it for real only when a pass-through rule accepts that text.
    int spawn(const std::vector<std::string>& argv) override;

    // Commands for which `rule` answers true are really run (through /bin/sh).
    void passThrough(Rule rule);
    // Commands containing `fragment` get `output` from read() and `status` from run().
    void answer(const std::string& fragment, const std::string& output, int status = 0);

    std::vector<std::string> commands() const;
    // The argument lists of every spawn() call, in order.
    std::vector<std::vector<std::string>> spawned() const;
    bool ran(const std::string& fragment) const;
    size_t count(const std::string& fragment) const;
    void clear();

private:
    struct Answer {
        std::string fragment;
        std::string output;
        int status;
    };
    bool shouldPass(const std::string& command) const;
    const Answer* findAnswer(const std::string& command) const;

    mutable std::mutex lock;
    std::vector<std::string> recorded;
    std::vector<std::vector<std::string>> spawnedArgs;
    std::vector<Rule> passRules;
    std::vector<Answer> answers;
};

// Installs a RecordingRunner for the lifetime of the object and restores the shell runner after.
class ScopedRecordingRunner {
public:
    ScopedRecordingRunner();
    ~ScopedRecordingRunner();
    RecordingRunner& operator*() { return *runner; }
    RecordingRunner* operator->() { return runner.get(); }

private:
    std::shared_ptr<RecordingRunner> runner;
};

// How a spawn() call is recorded among the commands: "sh 'res/scripts/x.sh' 'a b'".
std::string spawnText(const std::vector<std::string>& argv);

// A rule that passes "mv", "cp", "mkdir", "find", "rm" through when every path they name lies
// inside `dir` (so they only ever touch a sandbox).
RecordingRunner::Rule fileCommandsInside(const std::string& dir);

}  // namespace vt::test
