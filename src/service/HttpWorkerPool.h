#pragma once

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace vt {

// The HTTP server's workers: one connection per job. A connection holds its worker for as long
// as the client keeps it open (bounded by the server's timeouts), so a fixed pool of eight is
// taken down by eight silent clients. This pool starts threads on demand, up to `maxThreads`,
// whenever no idle worker is there to take a new connection; a thread stays once started.
// Connections beyond the busy workers wait in a queue of at most `maxQueued`; the server closes
// any connection the queue refuses, so the connections held at once (and their descriptors) stay
// at `maxThreads` + `maxQueued`.
class HttpWorkerPool : public httplib::TaskQueue {
public:
    HttpWorkerPool(std::size_t maxThreads, std::size_t maxQueued);
    ~HttpWorkerPool() override;

    HttpWorkerPool(const HttpWorkerPool&) = delete;
    HttpWorkerPool& operator=(const HttpWorkerPool&) = delete;

    // False, and `job` dropped, when every worker is busy and the queue is full.
    bool enqueue(std::function<void()> job) override;
    // The same for the job that serves `socket`; `first` puts it before every job queued, for
    // the next worker that comes free.
    bool enqueue(int socket, std::function<void()> job, bool first);
    // Takes the job that serves `socket` out of the queue, unrun; false when it is not queued
    // (a worker has taken it).
    bool withdraw(int socket);
    // Whether a job enqueued now would wait: every worker is busy or has a job to take.
    bool wouldWait() const;
    // Waits until a job would be taken (a worker has finished one), at most `bound`; false when
    // none would be by then, or the pool is stopping.
    bool waitForRoom(std::chrono::milliseconds bound);
    // Runs the jobs queued so far to their end and joins every worker.
    void shutdown() override;

    std::size_t threadCount() const;

private:
    struct Job {
        int socket;
        std::function<void()> run;
    };

    void work();
    bool hasRoom() const;  // with `lock` held

    const std::size_t maxThreads;
    const std::size_t maxQueued;
    mutable std::mutex lock;  // guards everything below
    std::condition_variable jobAvailable;
    std::condition_variable jobDone;
    std::deque<Job> jobs;
    std::vector<std::thread> threads;
    std::size_t idle = 0;
    std::size_t busy = 0;  // workers running a job
    bool stopping = false;
};

}  // namespace vt
