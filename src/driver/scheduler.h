#pragma once

// The main flow: the names run in batches of `_threads` tasks, one task per
// name, each batch announced, paced and waited for; then the results report.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "driver/domainlist.h"

namespace hostedby {

// A completion counter that can be raised, lowered and waited on.
class WaitGroup {
public:
    void add(int n = 1);
    void done();
    void wait();

    // Lowers the counter once when it goes out of scope, so that every way
    // out of a task's run, an exception included, completes it exactly once.
    class Done {
    public:
        explicit Done(WaitGroup& wg) : _wg(wg) {}
        ~Done() { _wg.done(); }
        Done(const Done&) = delete;
        Done& operator=(const Done&) = delete;

    private:
        WaitGroup& _wg;
    };

private:
    std::mutex _lock;
    std::condition_variable _zero;
    int _count = 0;
};

// The names found so far, shared by the tasks of a run: where each stands
// in the list, four bytes a name, since the list already holds the names.
// A deque grows by small blocks: no doubled capacity, no copy as it grows.
struct FoundList {
    std::deque<std::uint32_t> addressesFound;
    std::mutex addressesFoundLock;

    void append(std::uint32_t index) {
        std::lock_guard guard(addressesFoundLock);
        addressesFound.push_back(index);
    }
};

// The work for one name: true when the name's whois record mentions the
// marker. It writes its own outcome lines and never calls the fatal check.
// Completing the name (the append to the found list, lowering the batch's
// counter) is the scheduler's, so that no task can skip or repeat it.
using Task = std::function<bool(const std::string& name)>;

struct SchedulerConfig {
    int threads = 10;
    std::chrono::milliseconds batchPause{200};
    std::chrono::milliseconds startPause{100};
};

struct BatchOutcome {
    // The names found, as places in the list, in the order their tasks
    // completed.
    std::deque<std::uint32_t> addressesFound;
    // Names whose task ended by an exception: they were not inspected.
    std::size_t failed = 0;
};

// Runs every name through `task`, batch by batch.
BatchOutcome runBatches(const NameList& addresses, const Task& task, const SchedulerConfig& config);

// The banner and the found names (or the line saying there are none).
void writeReport(const NameList& addresses, const std::deque<std::uint32_t>& addressesFound,
                 std::string_view lineToSearch);

// Reads the list named by the settings, runs it with `task`, writes the
// report and ends the process: exit code 0; or 1 through the fatal check,
// also after the report when the log file could not be written or a name
// could not be inspected.
[[noreturn]] void mainFlow(const Task& task);

}  // namespace hostedby
