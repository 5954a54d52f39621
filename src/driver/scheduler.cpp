#include "driver/scheduler.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <thread>

#include "driver/domainlist.h"
#include "driver/ending.h"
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

RunState::RunState(const NameList& addresses, std::string listName, std::string lineToSearch)
    : _addresses(addresses), _listName(std::move(listName)), _lineToSearch(std::move(lineToSearch)) {}

void RunState::interrupted(const interrupt::Notice& notice) {
    {
        std::unique_lock guard(_lock);
        if (_ending) {
            guard.unlock();
            // The main flow is writing its last lines. A console that is
            // being closed ends the process as soon as this returns: it
            // waits for them first, within the few seconds that Windows
            // allows, so that the report is not cut off.
            if (notice.kind == interrupt::Kind::close) {
                (void)ending::waitForLastLine(closePatience);
                return;
            }
            endTheEnding(notice);
            return;
        }
        if (notice.kind == interrupt::Kind::stop && !_stopped) {
            _stopped = notice;
            _stop.notify_all();
            guard.unlock();
            progress::setStage(progress::Stage::stopping);
            return;
        }
        _ending = true;
    }
    progress::setStage(progress::Stage::endedAtOnce);
    endAtOnce(notice);
}

bool RunState::pause(std::chrono::milliseconds length) {
    std::unique_lock guard(_lock);
    return !_stop.wait_for(guard, length, [this] { return _stopped.has_value(); });
}

std::optional<interrupt::Notice> RunState::stopped() {
    std::lock_guard guard(_lock);
    return _stopped;
}

void RunState::started(std::size_t index) {
    std::lock_guard guard(_lock);
    _running.push_back(index);
    _next = index + 1;
}

void RunState::ended(std::size_t index) {
    std::lock_guard guard(_lock);
    _running.erase(std::find(_running.begin(), _running.end(), index));
}

bool RunState::allStarted() {
    std::lock_guard guard(_lock);
    return _next == _addresses.size();
}

progress::Counts RunState::counts() {
    progress::Counts counts;
    counts.total = _addresses.size();
    {
        std::lock_guard guard(_lock);
        counts.started = _next;
        counts.ended = _next - _running.size();
    }
    // The found list's lock apart from this object's: a task takes each for
    // a moment, never both.
    counts.found = _found.size();
    return counts;
}

std::optional<interrupt::Notice> RunState::beginEnding() {
    std::unique_lock guard(_lock);
    if (_ending) {
        // The interrupt's thread is writing the last lines and ends the
        // process when it is done.
        for (;;) _stop.wait(guard);
    }
    _ending = true;
    // From here on the last lines go to the file at once, and to standard
    // output when the process ends (ending::endProcess): one that does not
    // take them keeps none of them from the file.
    runlog::holdConsole();
    return _stopped;
}

void RunState::endTheEnding(const interrupt::Notice& notice) {
    // The last lines go to the file first, at once; only a file that does
    // not take them (a share that went away) keeps them out.
    (void)runlog::lastLinesInFile(std::chrono::seconds(2));
    // Standard output gets a moment to take them too; a report being written
    // to a console that takes it ends as usual.
    if (ending::waitForLastLine(std::chrono::seconds(1))) return;
    // It does not take them (a pipe nobody reads, a paused terminal), and
    // would hold the process for ever: the file is complete, and the user
    // wants the process to end.
    ending::endNow(notice.exitCode);
}

std::string RunState::progressText(std::size_t ended, std::size_t firstLeft) const {
    const std::size_t n = _addresses.size();
    std::string text = fmt::format("{} of {} name{} inspected", ended, n, n == 1 ? "" : "s");
    if (firstLeft < n) {
        fmt::format_to(std::back_inserter(text), "; the rest begin with '{}' on line {} of '{}'",
                       _addresses[firstLeft], _addresses.lineOf(firstLeft), _listName);
    }
    return text;
}

std::string RunState::interruptedLine(const interrupt::Notice& notice) {
    std::lock_guard guard(_lock);
    return fmt::format("Run interrupted ({}): {}\n", notice.name, progressText(_next, _next));
}

void RunState::endAtOnce(const interrupt::Notice& notice) {
    // The log's lock first and for good: no task's line comes after the
    // report, and none is cut. A task holds the found list's lock or this
    // object's for a moment and never with the log's, so both come.
    const bool seized = runlog::seize(std::chrono::seconds(2));
    std::string text;
    {
        std::lock_guard guard(_lock);
        const std::size_t firstLeft =
            _running.empty() ? _next : *std::min_element(_running.begin(), _running.end());
        const std::size_t ended = _next - _running.size();
        text = notice.kind == interrupt::Kind::stop
                   ? fmt::format("Run ended at once by a second interrupt ({}): {}\n", notice.name,
                                 progressText(ended, firstLeft))
                   : fmt::format("Run ended at once ({}): {}\n", notice.name, progressText(ended, firstLeft));
    }
    text += reportText(_addresses, _found.snapshot(), _lineToSearch);
    runlog::writeAtEnd(text, seized, std::chrono::seconds(1));
    // The console is going away: nobody is left to press Enter.
    if (notice.kind == interrupt::Kind::close) ending::endNow(notice.exitCode);
    ending::endProcess(notice.exitCode);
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
void runTask(const Task& task, const std::string& name, std::uint32_t index, WaitGroup& wg, RunState& state,
             std::atomic<std::size_t>& failed) {
    WaitGroup::Done done(wg);
    // Ended before the counter is lowered: once the batch's wait returns,
    // none of its names is under way.
    struct Ended {
        RunState& state;
        std::uint32_t index;
        ~Ended() { state.ended(index); }
    } ended{state, index};
    FoundList& found = state.found();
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
    std::optional<RunState> own;
    RunState& state = config.state != nullptr ? *config.state : own.emplace(addresses, "", "");
    std::atomic<std::size_t> failed{0};
    const std::size_t n = addresses.size();
    const std::size_t threads = static_cast<std::size_t>(config.threads < 1 ? 1 : config.threads);
    WorkerPool workers(threads);
    // The pauses end at once on an interrupt; then no task is started, and
    // those under way are waited for as always.
    for (std::size_t i = 0; i < n && !state.stopped(); i += threads) {
        runlog::printf("Sending request {}-{}\n", i, i + threads);
        if (config.batchBegins) config.batchBegins();
        if (!state.pause(config.batchPause)) break;
        WaitGroup wg;
        for (std::size_t j = i; j < i + threads && j < n; ++j) {
            if (!state.pause(config.startPause)) break;
            wg.add(1);
            state.started(j);
            // A list holds at most NameList::maxNames names: a place fits in
            // four bytes.
            auto job = [&task, name = std::string(addresses[j]), index = static_cast<std::uint32_t>(j), &wg, &state,
                        &failed] { runTask(task, name, index, wg, state, failed); };
            // No thread to be had: do the name here rather than lose it.
            if (!workers.run(job)) job();
        }
        // Every task lowers the counter as its last act: when the wait
        // returns, the batch's lines and found names are all in.
        wg.wait();
    }
    // A copy: the run's list stays where an interrupt that ends the process
    // at once, until the main flow begins its last lines, reads it.
    return BatchOutcome{state.found().snapshot(), failed.load()};
}

std::string reportText(const NameList& addresses, const std::deque<std::uint32_t>& addressesFound,
                       std::string_view lineToSearch) {
    std::string text = "\n---------------------RESULTS---------------------\n\n";
    if (addressesFound.empty()) {
        fmt::format_to(std::back_inserter(text), "No URLs with mentions of '{}' found\n", lineToSearch);
    }
    for (const std::uint32_t index : addressesFound) {
        text.append(addresses[index]);
        text.push_back('\n');
    }
    return text;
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

    RunState state(*addresses, settings::_listName, std::string(settings::_lineToSearch));
    // Without the thread that hears them, interrupts end the run as they
    // always did; the run itself goes on.
    (void)interrupt::install([&state](const interrupt::Notice& notice) { state.interrupted(notice); });

    SchedulerConfig config;
    config.threads = settings::_threads;
    config.state = &state;
    // Shown in the window's title and the taskbar, never in the log.
    progress::start([&state] { return state.counts(); },
                    progress::Pacing{config.threads, config.batchPause, config.startPause});
    config.batchBegins = [] { progress::batchBegins(); };
    const BatchOutcome outcome = runBatches(*addresses, task, config);
    auto stopped = state.beginEnding();
    // An interrupt that came once every name had been started stopped
    // nothing: the report is whole.
    if (stopped && state.allStarted()) stopped.reset();
    progress::setStage(stopped ? progress::Stage::interrupted : progress::Stage::done);
    if (stopped) runlog::writeLine(state.interruptedLine(*stopped));
    // Every task has ended: the list an interrupt ending the process at once
    // would have reported, which the run keeps too.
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
    ending::endProcess(stopped ? stopped->exitCode : 0);
}

}  // namespace hostedby
