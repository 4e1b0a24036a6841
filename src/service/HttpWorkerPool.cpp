/*
 * Runs the server's jobs on threads started as needed, up to maxThreads, taking them from one
 * deque guarded by `lock`. Enqueueing adds a job at the back, or at the front when `first`, and
 * wakes a worker. A worker takes jobs from the front and signals `jobDone` after each, which is
 * what waitForRoom waits on. Shutdown sets `stopping`, wakes every waiter and joins the workers.
 */
#include "service/HttpWorkerPool.h"

#include <algorithm>

namespace vt {

HttpWorkerPool::HttpWorkerPool(std::size_t maxThreads, std::size_t maxQueued)
    : maxThreads(maxThreads), maxQueued(maxQueued) {}

HttpWorkerPool::~HttpWorkerPool() {
    shutdown();
}

bool HttpWorkerPool::enqueue(std::function<void()> job) {
    return enqueue(-1, std::move(job), false);
}

bool HttpWorkerPool::enqueue(int socket, std::function<void()> job, bool first) {
    {
        std::lock_guard<std::mutex> guard(lock);
        if (stopping || !hasRoom())
            return false;
        if (first)
            jobs.push_front(Job{socket, std::move(job)});
        else
            jobs.push_back(Job{socket, std::move(job)});
        // A thread starts only when the queued jobs outnumber the idle workers: with 1 idle and 2
        // queued, a third worker starts if maxThreads allows.
        if (idle < jobs.size() && threads.size() < maxThreads)
            threads.emplace_back([this] { work(); });
    }
    jobAvailable.notify_one();
    return true;
}

bool HttpWorkerPool::withdraw(int socket) {
    std::lock_guard<std::mutex> guard(lock);
    const auto queued = std::find_if(jobs.begin(), jobs.end(),
                                     [socket](const Job& job) { return job.socket == socket; });
    if (queued == jobs.end())
        return false;
    jobs.erase(queued);
    return true;
}

bool HttpWorkerPool::wouldWait() const {
    std::lock_guard<std::mutex> guard(lock);
    return busy + jobs.size() >= maxThreads;
}

bool HttpWorkerPool::waitForRoom(std::chrono::milliseconds bound) {
    std::unique_lock<std::mutex> guard(lock);
    return jobDone.wait_for(guard, bound, [this] { return stopping || hasRoom(); }) && !stopping;
}

// Workers not running a job, started or not, take as many jobs without a wait.
bool HttpWorkerPool::hasRoom() const {
    // With maxThreads 4, busy 3 and maxQueued 2, there is room while fewer than 3 jobs are queued:
    // one for the free worker, two waiting.
    return jobs.size() < (maxThreads - busy) + maxQueued;
}

void HttpWorkerPool::shutdown() {
    std::vector<std::thread> joining;
    {
        std::lock_guard<std::mutex> guard(lock);
        stopping = true;
        // The threads are taken out under the lock but joined after it is released, because a
        // worker needs the lock to finish its loop.
        joining.swap(threads);
    }
    jobAvailable.notify_all();
    jobDone.notify_all();
    for (std::thread& thread : joining)
        thread.join();
}

std::size_t HttpWorkerPool::threadCount() const {
    std::lock_guard<std::mutex> guard(lock);
    return threads.size();
}

void HttpWorkerPool::work() {
    std::unique_lock<std::mutex> guard(lock);
    while (true) {
        ++idle;
        jobAvailable.wait(guard, [this] { return stopping || !jobs.empty(); });
        --idle;
        // Being woken by `stopping` does not end a worker while jobs remain, so every job already
        // queued still runs before shutdown's join returns.
        if (jobs.empty())
            return;  // stopping, and nothing left to run
        std::function<void()> job = std::move(jobs.front().run);
        jobs.pop_front();
        ++busy;
        guard.unlock();
        job();
        guard.lock();
        --busy;
        jobDone.notify_all();
    }
}

}  // namespace vt
