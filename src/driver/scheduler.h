#pragma once

// The main flow: the names run in batches of `_threads` tasks, one task per
// name, each batch announced, paced and waited for; then the results report.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace hostedby {

// A completion counter that can be raised, lowered and waited on.
class WaitGroup {
public:
    void add(int n = 1);
    void done();
    void wait();

    // Lowers the counter once when it goes out of scope, so that every way
    // out of a task, an exception included, completes it exactly once.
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

// The names found so far, shared by the tasks of a run.
struct FoundList {
    std::vector<std::string> addressesFound;
    std::mutex addressesFoundLock;

    void append(const std::string& name) {
        std::lock_guard guard(addressesFoundLock);
        addressesFound.push_back(name);
    }
};

// The work for one name. It must lower `wg` exactly once, on every way out,
// as its last act; append its name to `found` when it finds the marker; and
// never call the fatal check.
using Task = std::function<void(const std::string& name, WaitGroup& wg, FoundList& found)>;

struct SchedulerConfig {
    int threads = 10;
    std::chrono::milliseconds batchPause{200};
    std::chrono::milliseconds startPause{100};
};

// Runs every name through `task`, batch by batch, and returns the names found
// in the order their tasks appended them.
std::vector<std::string> runBatches(const std::vector<std::string>& addresses, const Task& task,
                                    const SchedulerConfig& config);

// The banner and the found names (or the line saying there are none).
void writeReport(const std::vector<std::string>& addressesFound, std::string_view lineToSearch);

// Reads the list named by the settings, runs it with `task`, writes the
// report and ends the process: exit code 0, or 1 through the fatal check.
[[noreturn]] void mainFlow(const Task& task);

}  // namespace hostedby
