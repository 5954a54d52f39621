#pragma once

// The threads that run the tasks of a run. A new thread is started only when
// every thread already started is busy, never more than the batch size, and
// the threads are kept for the whole run: a thread per name would cost its
// creation, its end and its TLS set-up for every name.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace hostedby {

class WorkerPool {
public:
    explicit WorkerPool(std::size_t most) : _most(most < 1 ? 1 : most) {}
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;
    // Lets the workers finish what they were handed, then ends them.
    ~WorkerPool();

    // Hands `job` to an idle worker, or to a new one while fewer than `most`
    // run. False, and the job not taken, when no thread could be had at all:
    // the caller then does the job itself.
    [[nodiscard]] bool run(std::function<void()> job);

    std::size_t threads() const;
    // Workers waiting for a job.
    std::size_t idle() const;

private:
    void work();

    const std::size_t _most;
    mutable std::mutex _lock;
    std::condition_variable _wake;
    std::deque<std::function<void()>> _jobs;
    std::vector<std::thread> _threads;
    std::size_t _idle = 0;
    bool _stopping = false;
};

}  // namespace hostedby
