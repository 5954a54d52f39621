#include "driver/scheduler.h"

#include <atomic>
#include <cstdlib>
#include <thread>

#include "driver/domainlist.h"
#include "driver/logfile.h"
#include "driver/settings.h"
#include "driver/workers.h"

namespace hostedby {

void WaitGroup::add(int n) {
    std::lock_guard guard(_lock);
    _count += n;
}

void WaitGroup::done() {
    std::lock_guard guard(_lock);
    if (--_count == 0) _zero.notify_all();
}

void WaitGroup::wait() {
    std::unique_lock guard(_lock);
    _zero.wait(guard, [this] { return _count <= 0; });
}

namespace {

void logFailure(const std::string& name, const char* what) noexcept {
    try {
        runlog::printf("Can't finish inspection for '{}': {}\n", name, what);
    } catch (...) {
        // Out of memory even for the line: the count below still tells.
    }
}

// One task's run, in the order the batch relies on: the task's own lines,
// then the append of a found name, then the lowering of the counter. The
// guard is armed before anything of the task runs.
void runTask(const Task& task, const std::string& name, std::uint32_t index, WaitGroup& wg, FoundList& found,
             std::atomic<std::size_t>& failed) {
    WaitGroup::Done done(wg);
    try {
        if (task(name)) found.append(index);
        return;
    } catch (const std::exception& e) {
        logFailure(name, e.what());
    } catch (...) {
        logFailure(name, "unknown exception");
    }
    // Whatever escaped ends this name only, never the run; but the run must
    // not pass for complete.
    ++failed;
}

}  // namespace

BatchOutcome runBatches(const NameList& addresses, const Task& task, const SchedulerConfig& config) {
    FoundList found;
    std::atomic<std::size_t> failed{0};
    const std::size_t n = addresses.size();
    const std::size_t threads = static_cast<std::size_t>(config.threads < 1 ? 1 : config.threads);
    WorkerPool workers(threads);
    for (std::size_t i = 0; i < n; i += threads) {
        runlog::printf("Sending request {}-{}\n", i, i + threads);
        std::this_thread::sleep_for(config.batchPause);
        WaitGroup wg;
        for (std::size_t j = i; j < i + threads && j < n; ++j) {
            wg.add(1);
            std::this_thread::sleep_for(config.startPause);
            // A list holds at most NameList::maxNames names: a place fits in
            // four bytes.
            auto job = [&task, name = std::string(addresses[j]), index = static_cast<std::uint32_t>(j), &wg, &found,
                        &failed] { runTask(task, name, index, wg, found, failed); };
            // No thread to be had: do the name here rather than lose it.
            if (!workers.run(job)) job();
        }
        // Every task lowers the counter as its last act: when the wait
        // returns, the batch's lines and found names are all in.
        wg.wait();
    }
    return BatchOutcome{std::move(found.addressesFound), failed.load()};
}

void writeReport(const NameList& addresses, const std::deque<std::uint32_t>& addressesFound,
                 std::string_view lineToSearch) {
    runlog::printf("\n---------------------RESULTS---------------------\n\n");
    if (addressesFound.empty()) {
        runlog::printf("No URLs with mentions of '{}' found\n", lineToSearch);
        return;
    }
    for (const std::uint32_t index : addressesFound) runlog::println(addresses[index]);
}

void mainFlow(const Task& task) {
    auto addresses = readList(settings::_listName);
    if (!addresses) {
        runlog::check(Error::wrap("can't read file", std::move(addresses.error())));
    }
    if (addresses->empty()) runlog::check(Error("no urls to check"));

    SchedulerConfig config;
    config.threads = settings::_threads;
    const BatchOutcome outcome = runBatches(*addresses, task, config);
    writeReport(*addresses, outcome.addressesFound, settings::_lineToSearch);
    // A log file that lost lines must not let the run pass for recorded.
    if (auto failure = runlog::fileFailure()) runlog::check(*failure);
    if (outcome.failed > 0) {
        runlog::check(Error(fmt::format("could not inspect {} of {} name{}", outcome.failed, addresses->size(),
                                        addresses->size() == 1 ? "" : "s")));
    }
    // Every line is already with the system (the log keeps no buffer). Leave
    // without running static destructors: a name resolution that ran out of
    // time may still be finishing on a thread of its own.
    std::_Exit(0);
}

}  // namespace hostedby
