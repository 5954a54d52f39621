#include "driver/workers.h"

#include <system_error>

namespace hostedby {

WorkerPool::~WorkerPool() {
    {
        std::lock_guard guard(_lock);
        _stopping = true;
    }
    _wake.notify_all();
    for (auto& t : _threads) t.join();
}

bool WorkerPool::run(std::function<void()> job) {
    std::unique_lock guard(_lock);
    _jobs.push_back(std::move(job));
    // Jobs waiting beyond the idle workers need a new worker.
    if (_jobs.size() > _idle && _threads.size() < _most) {
        try {
            _threads.emplace_back([this] { work(); });
        } catch (const std::system_error&) {
            if (_threads.empty()) {
                _jobs.pop_back();
                return false;
            }
            // A busy worker takes it when it is done.
        }
    }
    guard.unlock();
    _wake.notify_one();
    return true;
}

std::size_t WorkerPool::threads() const {
    std::lock_guard guard(_lock);
    return _threads.size();
}

std::size_t WorkerPool::idle() const {
    std::lock_guard guard(_lock);
    return _idle;
}

void WorkerPool::work() {
    std::unique_lock guard(_lock);
    for (;;) {
        ++_idle;
        _wake.wait(guard, [this] { return _stopping || !_jobs.empty(); });
        --_idle;
        if (_jobs.empty()) return;  // stopping, and nothing left to do
        std::function<void()> job = std::move(_jobs.front());
        _jobs.pop_front();
        guard.unlock();
        job();
        job = nullptr;
        guard.lock();
    }
}

}  // namespace hostedby
