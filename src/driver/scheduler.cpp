#include "driver/scheduler.h"

#include <cstdlib>
#include <thread>

#include "driver/domainlist.h"
#include "driver/runlog.h"
#include "driver/settings.h"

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

void runTask(const Task& task, const std::string& name, WaitGroup& wg, FoundList& found) {
    try {
        task(name, wg, found);
    } catch (...) {
        // The task has completed itself on its way out; whatever escaped it
        // ends this name only, never the run.
    }
}

}  // namespace

std::vector<std::string> runBatches(const std::vector<std::string>& addresses, const Task& task,
                                    const SchedulerConfig& config) {
    FoundList found;
    const std::size_t n = addresses.size();
    const std::size_t threads = static_cast<std::size_t>(config.threads < 1 ? 1 : config.threads);
    for (std::size_t i = 0; i < n; i += threads) {
        runlog::printf("Sending request {}-{}\n", i, i + threads);
        std::this_thread::sleep_for(config.batchPause);
        WaitGroup wg;
        std::vector<std::thread> started;
        started.reserve(threads);
        for (std::size_t j = i; j < i + threads && j < n; ++j) {
            wg.add(1);
            std::this_thread::sleep_for(config.startPause);
            try {
                started.emplace_back(runTask, std::cref(task), std::cref(addresses[j]), std::ref(wg),
                                     std::ref(found));
            } catch (const std::system_error&) {
                // No thread to be had: do the name here rather than lose it.
                runTask(task, addresses[j], wg, found);
            }
        }
        wg.wait();
        // Every task has lowered the counter as its last act; the threads are
        // ending or ended.
        for (auto& t : started) t.join();
    }
    return std::move(found.addressesFound);
}

void writeReport(const std::vector<std::string>& addressesFound, std::string_view lineToSearch) {
    runlog::printf("\n---------------------RESULTS---------------------\n\n");
    if (addressesFound.empty()) {
        runlog::printf("No URLs with mentions of '{}' found\n", lineToSearch);
        return;
    }
    for (const auto& name : addressesFound) runlog::println(name);
}

void mainFlow(const Task& task) {
    auto addresses = readList(settings::_listName);
    if (!addresses) {
        runlog::check(Error::wrap("can't read file", std::move(addresses.error())));
    }
    if (addresses->empty()) runlog::check(Error("no urls to check"));

    SchedulerConfig config;
    config.threads = settings::_threads;
    const auto found = runBatches(*addresses, task, config);
    writeReport(found, settings::_lineToSearch);
    // Every line is already with the system (the log keeps no buffer). Leave
    // without running static destructors: a name resolution that ran out of
    // time may still be finishing on a thread of its own.
    std::_Exit(0);
}

}  // namespace hostedby
