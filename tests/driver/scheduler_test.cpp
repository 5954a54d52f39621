#include "driver/scheduler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <map>
#include <thread>

#include "driver/ending.h"
#include "driver/logfile.h"
#include "driver/workers.h"
#include "support/process.h"
#include "support/wait.h"

namespace hostedby {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::readFile;
using testing::TempDir;
using testing::waitUntil;

// Points the run log at a file of the test's own and hands back its lines
// after the first.
class SchedulerTest : public ::testing::Test {
protected:
    // A new file each time: Windows keeps a removed file while the log
    // holds it open.
    void SetUp() override {
        _file = dir / ("logfile" + std::to_string(++_files) + ".log");
        ASSERT_TRUE(runlog::createLog(_file.string(), true));
    }
    std::string log() {
        std::string text = readFile(_file);
        return text.substr(text.find('\n') + 1);
    }
    TempDir dir;
    std::filesystem::path _file;
    int _files = 0;
};

NameList names(int n, const std::string& stem = "name") {
    std::vector<std::string> out;
    for (int i = 0; i < n; ++i) out.push_back(stem + std::to_string(i));
    return NameList(out);
}

// The found names of an outcome, read back from the list.
std::vector<std::string> found(const NameList& list, const BatchOutcome& outcome) {
    std::vector<std::string> out;
    for (const std::uint32_t index : outcome.addressesFound) out.emplace_back(list[index]);
    return out;
}

SchedulerConfig quick(int threads) {
    return SchedulerConfig{threads, 1ms, 1ms};
}

struct Span {
    std::string name;
    Clock::time_point start, end;
};

// Records when each task ran and how many ran at once.
struct Recorder {
    std::mutex lock;
    std::vector<Span> spans;
    std::atomic<int> running{0};
    std::atomic<int> most{0};

    Task task(std::function<std::chrono::milliseconds(const std::string&)> duration) {
        return [this, duration](const std::string& name) {
            const int now = ++running;
            int seen = most.load();
            while (now > seen && !most.compare_exchange_weak(seen, now)) {
            }
            const auto start = Clock::now();
            std::this_thread::sleep_for(duration(name));
            --running;
            std::lock_guard guard(lock);
            spans.push_back({name, start, Clock::now()});
            return false;
        };
    }
};

TEST_F(SchedulerTest, AtMostThreadsAtOnceAndBatchWaitsForItsSlowestTask) {
    Recorder recorder;
    const auto list = names(7);
    // In each batch of three the first task is by far the slowest, and every
    // task lasts long enough for the whole batch to have started, however
    // slowly threads start on a loaded machine (or under Wine).
    auto task = recorder.task([&](const std::string& name) {
        const int index = std::stoi(name.substr(4));
        return index % 3 == 0 ? 400ms : 150ms;
    });
    auto outcome = runBatches(list, task, quick(3));
    EXPECT_TRUE(outcome.addressesFound.empty());
    EXPECT_EQ(outcome.failed, 0u);
    EXPECT_EQ(recorder.most.load(), 3);
    ASSERT_EQ(recorder.spans.size(), 7u);
    std::map<int, Clock::time_point> lastEnd, firstStart;
    for (const auto& s : recorder.spans) {
        const int batch = std::stoi(s.name.substr(4)) / 3;
        lastEnd[batch] = std::max(lastEnd.count(batch) ? lastEnd[batch] : s.end, s.end);
        firstStart[batch] = std::min(firstStart.count(batch) ? firstStart[batch] : s.start, s.start);
    }
    EXPECT_GE(firstStart[1], lastEnd[0]);
    EXPECT_GE(firstStart[2], lastEnd[1]);
    EXPECT_EQ(log(), "Sending request 0-3\nSending request 3-6\nSending request 6-9\n");
}

TEST_F(SchedulerTest, FoundNamesInAppendOrderAndTwiceWhenListedTwice) {
    // The later a name stands in its batch, the sooner it finishes, so the
    // order of appending is not the order of the list.
    const std::vector<std::string> list{"a", "b", "c", "dup", "e", "dup"};
    Task task = [](const std::string& name) {
        static const std::map<std::string, std::chrono::milliseconds> delay{
            {"a", 120ms}, {"b", 60ms}, {"c", 1ms}, {"dup", 1ms}, {"e", 80ms}};
        std::this_thread::sleep_for(delay.at(name));
        return name != "e";
    };
    const NameList names(list);
    auto outcome = runBatches(names, task, quick(3));
    EXPECT_EQ(found(names, outcome), (std::vector<std::string>{"c", "b", "a", "dup", "dup"}));
}

TEST_F(SchedulerTest, BatchLinesForListSizes) {
    struct Case {
        int names, threads;
        std::string lines;
    };
    const Case cases[] = {
        {1, 10, "Sending request 0-10\n"},
        {10, 10, "Sending request 0-10\n"},
        {11, 10, "Sending request 0-10\nSending request 10-20\n"},
        {20, 10, "Sending request 0-10\nSending request 10-20\n"},
        {3, 1, "Sending request 0-1\nSending request 1-2\nSending request 2-3\n"},
    };
    for (const auto& c : cases) {
        SetUp();
        Recorder recorder;
        runBatches(names(c.names), recorder.task([](const std::string&) { return 0ms; }), quick(c.threads));
        EXPECT_EQ(log(), c.lines) << c.names << " names, " << c.threads << " threads";
        EXPECT_EQ(recorder.spans.size(), static_cast<std::size_t>(c.names));
    }
}

TEST_F(SchedulerTest, TaskThatThrowsIsLoggedCountedAndEndsOnlyItsName) {
    Task task = [](const std::string& name) -> bool {
        if (name == "name1") throw std::runtime_error("boom");
        if (name == "name3") throw 42;
        return true;
    };
    const NameList list = names(5);
    auto outcome = runBatches(list, task, quick(10));
    std::vector<std::string> foundNames = found(list, outcome);
    std::sort(foundNames.begin(), foundNames.end());
    EXPECT_EQ(foundNames, (std::vector<std::string>{"name0", "name2", "name4"}));
    EXPECT_EQ(outcome.failed, 2u);
    std::string lines = log();
    EXPECT_NE(lines.find("Can't finish inspection for 'name1': boom\n"), std::string::npos) << lines;
    EXPECT_NE(lines.find("Can't finish inspection for 'name3': unknown exception\n"), std::string::npos) << lines;
}

// Counts the threads that ever touched `threadMark`: its constructor runs
// once in each thread, however the system numbers threads (glibc hands the id
// of a thread that ended to the next one it starts).
std::atomic<int> threadStarts{0};
struct ThreadMark {
    ThreadMark() { ++threadStarts; }
    void touch() {}
};
thread_local ThreadMark threadMark;

// The tasks run on threads that are kept for the run: never more than the
// batch size, reused from batch to batch.
TEST_F(SchedulerTest, TasksRunOnAtMostThreadsKeptForTheRun) {
    threadStarts = 0;
    Task task = [](const std::string&) {
        threadMark.touch();
        std::this_thread::sleep_for(5ms);
        return false;
    };
    runBatches(names(40), task, quick(4));
    EXPECT_LE(threadStarts.load(), 4);
    EXPECT_GE(threadStarts.load(), 1);
}

TEST(WorkerPool, AnIdleWorkerTakesTheNextJob) {
    WorkerPool pool(3);
    for (int i = 0; i < 5; ++i) {
        auto done = std::make_shared<std::promise<void>>();
        auto finished = done->get_future();
        ASSERT_TRUE(pool.run([done] { done->set_value(); }));
        ASSERT_EQ(finished.wait_for(10s), std::future_status::ready) << "job " << i << " never ran";
        ASSERT_TRUE(waitUntil([&] { return pool.idle() == pool.threads(); }, 10s)) << "the worker never came back";
        EXPECT_EQ(pool.threads(), 1u) << "job " << i;
    }
}

TEST(WorkerPool, StartsAThreadOnlyWhenAllAreBusyAndNeverMoreThanItsMost) {
    WorkerPool pool(3);
    auto lock = std::make_shared<std::mutex>();
    auto changed = std::make_shared<std::condition_variable>();
    auto started = std::make_shared<int>(0);
    auto release = std::make_shared<bool>(false);
    // Three jobs that wait for each other: they can only all start if each
    // got a thread of its own.
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(pool.run([=] {
            std::unique_lock guard(*lock);
            ++*started;
            changed->notify_all();
            changed->wait(guard, [&] { return *release; });
        }));
    }
    {
        std::unique_lock guard(*lock);
        ASSERT_TRUE(changed->wait_for(guard, 10s, [&] { return *started == 3; })) << *started << " started";
    }
    EXPECT_EQ(pool.threads(), 3u);
    // A fourth job while all three are busy waits for one of them.
    auto done = std::make_shared<std::promise<void>>();
    auto finished = done->get_future();
    ASSERT_TRUE(pool.run([done] { done->set_value(); }));
    EXPECT_EQ(pool.threads(), 3u);
    EXPECT_EQ(finished.wait_for(50ms), std::future_status::timeout);
    {
        std::lock_guard guard(*lock);
        *release = true;
    }
    changed->notify_all();
    EXPECT_EQ(finished.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(pool.threads(), 3u);
}

TEST_F(SchedulerTest, ReportListsFoundNamesOrSaysNone) {
    const NameList list(std::vector<std::string>{"a.example", "b.example", "c.example"});
    writeReport(list, {}, "BRISKFEN");
    writeReport(list, {1, 0, 1}, "BRISKFEN");
    EXPECT_EQ(log(),
              "\n---------------------RESULTS---------------------\n\n"
              "No URLs with mentions of 'BRISKFEN' found\n"
              "\n---------------------RESULTS---------------------\n\n"
              "b.example\na.example\nb.example\n");
}

// An interrupt ends the pause before the next start at once: no name starts
// after it, not even the rest of the batch under way.
TEST_F(SchedulerTest, NoNameStartsAfterAnInterrupt) {
    const NameList list = names(10);
    RunState state(list, "list.txt", "BRISKFEN");
    std::mutex lock;
    std::vector<std::string> started;
    const Task task = [&](const std::string& name) {
        {
            std::lock_guard guard(lock);
            started.push_back(name);
        }
        if (name == "name2") state.interrupted(interrupt::Notice{1, interrupt::Kind::stop, 130, "SIGINT"});
        return false;
    };
    // Pauses long enough that the interrupt, made by the third task as it
    // starts, comes well inside the pause before the fourth.
    runBatches(list, task, SchedulerConfig{10, 1ms, 500ms, &state});
    EXPECT_EQ(started, (std::vector<std::string>{"name0", "name1", "name2"}));
    ASSERT_TRUE(state.stopped());
    EXPECT_EQ(state.interruptedLine(*state.stopped()),
              "Run interrupted (SIGINT): 3 of 10 names inspected; the rest begin with 'name3' on line 4 of "
              "'list.txt'\n");
}

// The run's own list of found names stays whole once the batches are done:
// an interrupt that ends the process at once reports from it until the main
// flow begins its last lines, and the main flow reports from it after.
TEST_F(SchedulerTest, TheRunKeepsItsFoundNamesForEitherEnding) {
    const NameList list = names(5);
    RunState state(list, "list.txt", "BRISKFEN");
    const Task task = [](const std::string& name) { return name == "name1" || name == "name3"; };
    const BatchOutcome outcome = runBatches(list, task, SchedulerConfig{2, 1ms, 1ms, &state});
    std::deque<std::uint32_t> kept;
    {
        std::lock_guard guard(state.found().addressesFoundLock);
        kept = state.found().addressesFound;
    }
    std::sort(kept.begin(), kept.end());
    EXPECT_EQ(kept, (std::deque<std::uint32_t>{1, 3}));
    EXPECT_EQ(outcome.addressesFound.size(), 2u);
}

// Once the main flow writes its last lines, an interrupt changes none of
// them. A console being closed ends the process as soon as its handler
// returns: the handler waits for the main flow's last line first. A stop
// waits for it too, as long as standard output takes the lines within a
// moment (one that does not take them is ended: the real program's
// Interrupt.AnInterruptEndsAnEndingThatStandardOutputHoldsUp).
TEST_F(SchedulerTest, AClosingConsoleWaitsForTheLastLineOfTheEnding) {
    const NameList list = names(2);
    RunState state(list, "list.txt", "BRISKFEN");
    runBatches(list, [](const std::string&) { return false; }, SchedulerConfig{2, 1ms, 1ms, &state});
    EXPECT_FALSE(state.beginEnding());

    std::atomic<bool> closeReturned{false};
    std::atomic<bool> stopReturned{false};
    std::thread closing([&] {
        state.interrupted(interrupt::Notice{1, interrupt::Kind::close, 130, "console window closed"});
        closeReturned = true;
    });
    std::thread stopping([&] {
        state.interrupted(interrupt::Notice{2, interrupt::Kind::stop, 130, "SIGINT"});
        stopReturned = true;
    });
    std::this_thread::sleep_for(300ms);
    EXPECT_FALSE(closeReturned) << "the close returned before the last line";
    EXPECT_FALSE(stopReturned) << "the stop returned before the last line";
    // What ending::endProcess() does: the lines kept for standard output go
    // there, then the last line is written.
    runlog::releaseConsole();
    const auto written = Clock::now();
    ending::lastLineWritten();
    closing.join();
    stopping.join();
    EXPECT_LT(Clock::now() - written, 1s);
    EXPECT_FALSE(state.stopped()) << "an interrupt during the ending stopped the run";
}

// The real pacing: 200 ms before a batch and 100 ms before each start. The
// figures are printed, and only loose bounds are checked.
TEST_F(SchedulerTest, StartsArePacedMeasured) {
    Recorder recorder;
    const auto begin = Clock::now();
    runBatches(names(4), recorder.task([](const std::string&) { return 0ms; }), SchedulerConfig{2, 200ms, 100ms});
    const auto total = Clock::now() - begin;
    std::sort(recorder.spans.begin(), recorder.spans.end(),
              [](const Span& a, const Span& b) { return a.start < b.start; });
    std::printf("starts after the run began (ms):");
    for (const auto& s : recorder.spans) {
        std::printf(" %lld", static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                         s.start - begin).count()));
    }
    std::printf("; total %lld ms (pacing floor 800 ms)\n",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(total).count()));
    EXPECT_GE(total, 800ms);
    EXPECT_GE(recorder.spans.front().start - begin, 300ms);
}

}  // namespace
}  // namespace hostedby
