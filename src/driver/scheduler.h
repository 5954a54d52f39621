#pragma once

// The main flow: the names run in batches of `_threads` tasks, one task per
// name, each batch announced, paced and waited for; then the results report.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/interrupt.h"
#include "driver/domainlist.h"
#include "driver/progress.h"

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

    // A copy of the names found so far: the list itself stays, for whichever
    // ending reports it.
    std::deque<std::uint32_t> snapshot() {
        std::lock_guard guard(addressesFoundLock);
        return addressesFound;
    }

    std::size_t size() {
        std::lock_guard guard(addressesFoundLock);
        return addressesFound.size();
    }
};

// The work for one name: true when the name's whois record mentions the
// marker. It writes its own outcome lines and never calls the fatal check.
// Completing the name (the append to the found list, lowering the batch's
// counter) is the scheduler's, so that no task can skip or repeat it.
using Task = std::function<bool(const std::string& name)>;

// Where a run stands, shared by the main flow, the tasks and the thread
// that hears interrupts: which names were started and which of them are
// still under way, the names found, and whether an interrupt asked the run
// to stop.
//
// The first interrupt stops the run gently: no task is started after it,
// the tasks under way end as they would, and the main flow writes the
// report. A second one, or a console that goes away, ends the process at
// once from the interrupt's thread, with what was found by then. Once the
// main flow has begun its last lines, an interrupt changes none of them:
// it only keeps a standard output that does not take them from holding the
// process.
class RunState {
public:
    // `listName` and `lineToSearch` only go into the lines written at the end.
    RunState(const NameList& addresses, std::string listName, std::string lineToSearch);
    RunState(const RunState&) = delete;
    RunState& operator=(const RunState&) = delete;

    // From the thread that hears interrupts.
    void interrupted(const interrupt::Notice& notice);

    // The scheduler's pause: false, at once, when the run is to stop.
    bool pause(std::chrono::milliseconds length);
    // The interrupt that stopped the run, if one did.
    std::optional<interrupt::Notice> stopped();
    void started(std::size_t index);
    void ended(std::size_t index);
    // Every name of the list has been started.
    bool allStarted();
    // How far the run has got, for the progress shown.
    progress::Counts counts();
    FoundList& found() { return _found; }

    // The main flow is about to write its last lines: from now on they go
    // to the log file at once and to standard output when the process ends,
    // and an interrupt stops nothing more. A later Ctrl+C, SIGINT, SIGTERM or
    // SIGHUP lets standard output take them for a moment and then ends the
    // process (a pipe nobody reads, a paused terminal would hold it for
    // ever); a console being closed waits for the last line. Returns the
    // interrupt that stopped the run, if one did. When an interrupt is
    // ending the process at that moment, it never returns.
    std::optional<interrupt::Notice> beginEnding();

    // "Run interrupted (SIGINT): 23 of 100 names inspected; the rest begin
    // with 'a.test' on line 25 of 'list.txt'" when names are left after a
    // gentle stop: every name started has ended.
    std::string interruptedLine(const interrupt::Notice& notice);

    // How long a console being closed while the main flow writes its last
    // lines waits for them: Windows ends the process about five seconds
    // after the close.
    static constexpr std::chrono::milliseconds closePatience{4000};

private:
    [[noreturn]] void endAtOnce(const interrupt::Notice& notice);
    // An interrupt while the main flow writes its last lines.
    void endTheEnding(const interrupt::Notice& notice);
    // The line's counts: names ended, and the first one not ended.
    std::string progressText(std::size_t ended, std::size_t firstLeft) const;

    const NameList& _addresses;
    const std::string _listName;
    const std::string _lineToSearch;
    FoundList _found;

    std::mutex _lock;
    std::condition_variable _stop;
    std::optional<interrupt::Notice> _stopped;
    bool _ending = false;
    std::size_t _next = 0;             // names started: the first not started
    std::vector<std::size_t> _running; // names started and not ended
};

struct SchedulerConfig {
    int threads = 10;
    std::chrono::milliseconds batchPause{200};
    std::chrono::milliseconds startPause{100};
    // Where the run's progress is kept and an interrupt can stop it; none:
    // a run of its own that nothing stops.
    RunState* state = nullptr;
    // Called as each batch begins, after its line.
    std::function<void()> batchBegins = nullptr;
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
// The same lines as one text.
std::string reportText(const NameList& addresses, const std::deque<std::uint32_t>& addressesFound,
                       std::string_view lineToSearch);

// Reads the list named by the settings, runs it with `task`, writes the
// report and ends the process: exit code 0; or 1 through the fatal check,
// also after the report when the log file could not be written or a name
// could not be inspected; or the interrupt's exit code after a run that an
// interrupt stopped before its last name was started.
[[noreturn]] void mainFlow(const Task& task);

}  // namespace hostedby
