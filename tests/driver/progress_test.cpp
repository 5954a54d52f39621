// The progress shown in the window's title and the taskbar: which ways the
// console allows, the estimate of the time left, the title's words, the
// sequences, and the pace of the frames. (The real program under a
// terminal: Interrupt.ProgressInTheTerminalsTitleNeverInTheLog.)

#include "driver/progress.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#endif

#include "support/wait.h"

namespace hostedby {
namespace {

using namespace std::chrono_literals;
using progress::Counts;
using progress::Stage;
using testing::waitUntil;

// What shows the console: a window of its own (classic), or a terminal
// behind a pseudo-console: Windows Terminal or another one.
enum class Host { window, windowsTerminal, otherTerminal };

// Facts: processes on the console; standard input and output the console
// (or the terminal); its window visible; its host; a desktop someone sees.
console::Facts facts(unsigned processes, bool in, bool out, bool visible, Host host, bool seen) {
    console::Facts f;
    f.processes = processes;
    f.inputIsConsole = in;
    f.outputIsConsole = out;
    f.windowVisible = visible;
    f.pseudoConsole = host != Host::window;
    f.windowsTerminal = host == Host::windowsTerminal;
    f.seenDesktop = seen;
    return f;
}

TEST(Progress, WaysToShowFollowWhatTheConsoleIs) {
    struct Case {
        const char* title;
        console::Facts facts;
        bool windows;
        bool quiet;
        // console title, title put back, taskbar, tab's progress, terminal's title
        bool consoleTitle, restoreTitle, taskbar, tabProgress, terminalTitle;
    };
    const Host window = Host::window;
    const Host wt = Host::windowsTerminal;
    const Case cases[] = {
        {"classic console window of its own (Explorer)", facts(1, true, true, true, window, true), true, false, true,
         false, true, false, false},
        {"classic console window shared with cmd", facts(2, true, true, true, window, true), true, false, true, true,
         true, false, false},
        {"classic console window, standard output redirected: no sequence, the title and bar are no output",
         facts(2, true, false, true, window, true), true, false, true, true, true, false, false},
        {"classic console window, quiet build", facts(2, true, true, true, window, true), true, true, true, true, true,
         false, false},
        {"Windows Terminal's tab shared with its shell", facts(2, true, true, false, wt, true), true, false, true, true,
         false, true, false},
        {"Windows Terminal's tab of its own (the default terminal, Explorer)", facts(1, true, true, false, wt, true),
         true, false, true, false, false, true, false},
        {"Windows Terminal, standard output redirected", facts(2, true, false, false, wt, true), true, false, true,
         true, false, false, false},
        {"Windows Terminal, quiet build", facts(2, true, true, false, wt, true), true, true, true, true, false, false,
         false},
        {"another terminal's pseudo-console: the title alone", facts(2, true, true, false, Host::otherTerminal, true),
         true, false, true, true, false, false, false},
        {"a hidden console of a launcher", facts(1, false, false, false, window, true), true, false, true, false, false,
         false, false},
        {"a console on a desktop no one sees", facts(1, true, true, true, window, false), true, false, true, false,
         false, false, false},
        {"no console at all", facts(0, false, false, false, window, true), true, false, false, false, false, false,
         false},
        {"a terminal", facts(0, false, true, false, window, false), false, false, false, false, false, false, true},
        {"a terminal, quiet build", facts(0, false, true, false, window, false), false, true, false, false, false, false,
         false},
        {"standard output a file or a pipe", facts(0, true, false, false, window, false), false, false, false, false,
         false, false, false},
    };
    for (const auto& c : cases) {
        const progress::Ways w = progress::waysToShow(c.facts, c.windows, c.quiet);
        EXPECT_EQ(w.consoleTitle, c.consoleTitle) << c.title;
        EXPECT_EQ(w.restoreTitle, c.restoreTitle) << c.title;
        EXPECT_EQ(w.taskbar, c.taskbar) << c.title;
        EXPECT_EQ(w.tabProgress, c.tabProgress) << c.title;
        EXPECT_EQ(w.terminalTitle, c.terminalTitle) << c.title;
    }
}

TEST(Progress, TimeLeftFromTheRateOfTheRunNeverBelowThePacing) {
    struct Case {
        const char* title;
        std::chrono::milliseconds elapsed;
        Counts counts;  // total, started, ended, found
        int threads;
        const char* text;
    };
    const Case cases[] = {
        {"the first batch, no name inspected: the pacing's figure", 0ms, {10000, 0, 0, 0}, 10, "about 20 min left"},
        {"the first batch under way, no rate yet", 700ms, {10000, 5, 0, 0}, 10, "about 20 min left"},
        {"minutes, at the rate of the pacing", 150s, {10000, 1250, 1240, 37}, 10, "about 18 min left"},
        {"a slow registry makes the batches longer", 600s, {10000, 1010, 1000, 3}, 10, "about 1 h 30 min left"},
        {"hours and minutes", 130s, {100000, 1005, 1000, 0}, 10, "about 3 h 35 min left"},
        {"whole hours", 2700s, {10000, 2005, 2000, 0}, 10, "about 3 h left"},
        {"one name at a time", 0ms, {1000, 0, 0, 0}, 1, "about 5 min left"},
        {"never less than the pacing takes for the names not started", 1s, {10000, 5000, 5000, 0}, 10,
         "about 10 min left"},
        {"rounded to the nearest minute, up", 10s, {10, 10, 1, 0}, 10, "about 2 min left"},
        {"rounded to the nearest minute, down", 11s, {12, 12, 1, 0}, 10, "about 2 min left"},
        {"a minute and some seconds", 8900ms, {11, 11, 1, 0}, 10, "about 1 min left"},
        {"near its end: every name started, the last under way", 1300s, {10000, 10000, 9995, 40}, 10,
         "less than a minute left"},
        {"one name", 0ms, {1, 0, 0, 0}, 10, "less than a minute left"},
    };
    for (const auto& c : cases) {
        const progress::Pacing pacing{c.threads, 200ms, 100ms};
        EXPECT_EQ(progress::timeLeftText(progress::timeLeft(c.elapsed, c.counts, pacing)), c.text) << c.title;
    }
}

TEST(Progress, TitleSaysWhereTheRunStands) {
    struct Case {
        Stage stage;
        Counts counts;
        const char* timeLeft;
        bool pressEnter;
        const char* title;
    };
    const Case cases[] = {
        {Stage::running, {10000, 1250, 1240, 37}, "about 17 min left", false,
         "hostedby: 1,240 of 10,000 names, 37 found, about 17 min left"},
        {Stage::running, {1234567, 0, 0, 0}, "about 4 h left", false,
         "hostedby: 0 of 1,234,567 names, 0 found, about 4 h left"},
        {Stage::running, {1, 1, 0, 0}, "less than a minute left", false,
         "hostedby: 0 of 1 name, 0 found, less than a minute left"},
        {Stage::stopping, {1000, 230, 226, 12}, "", false, "hostedby: stopping, 226 of 1,000 names, 12 found"},
        {Stage::done, {1000, 1000, 1000, 1000}, "", false, "hostedby: done, 1,000 of 1,000 names, 1,000 found"},
        {Stage::interrupted, {1000, 230, 230, 12}, "", false, "hostedby: interrupted, 230 of 1,000 names, 12 found"},
        {Stage::endedAtOnce, {1000, 230, 226, 12}, "", false,
         "hostedby: ended at once, 226 of 1,000 names, 12 found"},
        {Stage::failed, {100, 100, 100, 0}, "", false, "hostedby: ended with an error, 100 of 100 names, 0 found"},
        {Stage::done, {100, 100, 100, 3}, "", true,
         "hostedby: done, 100 of 100 names, 3 found; press Enter to close this window"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(progress::titleText(c.stage, c.counts, c.timeLeft, c.pressEnter), c.title);
    }
}

TEST(Progress, SequencesForTheTerminalAndWindowsTerminal) {
    EXPECT_EQ(progress::terminalTitle("hostedby: 1 of 2 names, 0 found"), "\x1b]0;hostedby: 1 of 2 names, 0 found\x07");
    EXPECT_EQ(progress::pushTitle, "\x1b[22;0t");
    EXPECT_EQ(progress::popTitle, "\x1b[23;0t");
    EXPECT_EQ(progress::tabProgress(console::Bar::normal, 42), "\x1b]9;4;1;42\x07");
    EXPECT_EQ(progress::tabProgress(console::Bar::paused, 42), "\x1b]9;4;4;42\x07");
    EXPECT_EQ(progress::tabProgress(console::Bar::error, 100), "\x1b]9;4;2;100\x07");
    EXPECT_EQ(progress::tabProgress(console::Bar::none, 42), "\x1b]9;4;0;0\x07");
    EXPECT_EQ(progress::barOf(Stage::running), console::Bar::normal);
    EXPECT_EQ(progress::barOf(Stage::done), console::Bar::normal);
    EXPECT_EQ(progress::barOf(Stage::stopping), console::Bar::paused);
    EXPECT_EQ(progress::barOf(Stage::interrupted), console::Bar::paused);
    EXPECT_EQ(progress::barOf(Stage::endedAtOnce), console::Bar::error);
    EXPECT_EQ(progress::barOf(Stage::failed), console::Bar::error);
}

// A screen of the test's own: the frames it was shown, and when it was
// cleared.
struct Recorded {
    std::mutex lock;
    std::vector<progress::Frame> frames;
    std::vector<std::chrono::steady_clock::time_point> times;
    int clearedAfter = -1;  // frames shown before the clearing

    progress::Screen screen() {
        return progress::Screen{[this](const progress::Frame& f) {
                                    std::lock_guard guard(lock);
                                    frames.push_back(f);
                                    times.push_back(std::chrono::steady_clock::now());
                                },
                                [this] {
                                    std::lock_guard guard(lock);
                                    clearedAfter = static_cast<int>(frames.size());
                                }};
    }
    std::size_t count() {
        std::lock_guard guard(lock);
        return frames.size();
    }
    progress::Frame last() {
        std::lock_guard guard(lock);
        return frames.back();
    }
};

// Counts that change all the time (a name ends every millisecond) give a
// frame no more often than the interval; the frames a second can only be
// fewer on a busy machine, never more.
TEST(Progress, FramesComeNoOftenerThanTheInterval) {
    std::atomic<std::size_t> ended{0};
    std::atomic<bool> stop{false};
    std::thread names([&] {
        while (!stop && ended < 1000000) {
            ++ended;
            std::this_thread::sleep_for(1ms);
        }
    });
    Recorded recorded;
    const auto begin = std::chrono::steady_clock::now();
    {
        progress::Shower shower([&] { return Counts{1000000, ended.load(), ended.load(), 0}; },
                                progress::Pacing{}, recorded.screen(), 100ms);
        std::this_thread::sleep_for(1s);
        EXPECT_TRUE(shower.finish(5s));
    }
    const auto took = std::chrono::steady_clock::now() - begin;
    stop = true;
    names.join();
    // The first frame at once, then one an interval at most.
    const std::size_t most = 1 + static_cast<std::size_t>(took / 100ms) + 1;
    EXPECT_LE(recorded.count(), most) << "in " << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
                                      << " ms";
    EXPECT_GE(recorded.count(), 2u);
    // Between any two frames but the last (which finish() asks for), the
    // interval.
    auto shortest = std::chrono::steady_clock::duration::max();
    for (std::size_t i = 1; i + 1 < recorded.times.size(); ++i) {
        shortest = std::min(shortest, recorded.times[i] - recorded.times[i - 1]);
    }
    EXPECT_GE(shortest, 90ms);
}

// A title that stays the same (names waiting on their time-outs, a window
// waiting for Enter) costs a look an interval, no more: the thread waits
// between looks whether or not the last one showed a frame.
TEST(Progress, AnUnchangedTitleIsLookedAtOnceAnInterval) {
    std::atomic<std::size_t> looks{0};
    Recorded recorded;
    const auto begin = std::chrono::steady_clock::now();
    {
        progress::Shower shower(
            [&] {
                ++looks;
                return Counts{100, 10, 5, 1};
            },
            progress::Pacing{}, recorded.screen(), 100ms);
        std::this_thread::sleep_for(1s);
        EXPECT_TRUE(shower.finish(5s));
    }
    const auto took = std::chrono::steady_clock::now() - begin;
    const std::size_t most = 1 + static_cast<std::size_t>(took / 100ms) + 2;
    EXPECT_LE(looks.load(), most) << "in " << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
                                  << " ms";
    EXPECT_EQ(recorded.count(), 1u);
}

// A stage never gives way to an earlier one: the interrupts' thread may
// tell of a first interrupt after the main flow has told of the end.
TEST(Progress, AStageNeverGivesWayToAnEarlierOne) {
    Recorded recorded;
    progress::Shower shower([] { return Counts{20, 20, 20, 2}; }, progress::Pacing{}, recorded.screen(), 10s);
    shower.setStage(progress::Stage::interrupted);
    shower.setStage(progress::Stage::stopping);
    EXPECT_TRUE(shower.finish(5s));
    ASSERT_GE(recorded.count(), 1u);
    EXPECT_EQ(recorded.last().title, progress::titleText(progress::Stage::interrupted, Counts{20, 20, 20, 2}, "", false));
}

// A batch's start and a new stage are shown at once, however long the
// interval; the last frame comes before the screen is cleared, and a
// window kept open for Enter says so.
TEST(Progress, BatchesAndStagesAreShownAtOnceAndTheLastFrameBeforeTheClearing) {
    std::atomic<std::size_t> ended{0};
    Recorded recorded;
    progress::Shower shower([&] { return Counts{20, 10, ended.load(), 2}; }, progress::Pacing{}, recorded.screen(),
                            1h);
    ASSERT_TRUE(waitUntil([&] { return recorded.count() == 1; }, 5s));
    EXPECT_EQ(recorded.last().title.rfind("hostedby: 0 of 20 names, 2 found, ", 0), 0u) << recorded.last().title;

    ended = 10;
    shower.batchBegins();
    ASSERT_TRUE(waitUntil([&] { return recorded.count() == 2; }, 5s)) << "the batch was not shown";
    EXPECT_EQ(recorded.last().title.rfind("hostedby: 10 of 20 names, 2 found, ", 0), 0u) << recorded.last().title;
    EXPECT_EQ(recorded.last().bar, console::Bar::normal);
    EXPECT_EQ(recorded.last().done, 10u);
    EXPECT_EQ(recorded.last().total, 20u);

    // Nothing changed: a batch shows nothing new.
    shower.batchBegins();
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(recorded.count(), 2u);

    shower.setStage(Stage::stopping);
    ASSERT_TRUE(waitUntil([&] { return recorded.count() == 3; }, 5s)) << "the stage was not shown";
    EXPECT_EQ(recorded.last().title, "hostedby: stopping, 10 of 20 names, 2 found");
    EXPECT_EQ(recorded.last().bar, console::Bar::paused);

    ended = 12;
    shower.setStage(Stage::interrupted);
    shower.pressEnter();
    ASSERT_TRUE(waitUntil(
        [&] {
            return recorded.last().title ==
                   "hostedby: interrupted, 12 of 20 names, 2 found; press Enter to close this window";
        },
        5s))
        << recorded.last().title;
    EXPECT_EQ(recorded.last().bar, console::Bar::paused);
    EXPECT_TRUE(shower.finish(5s));
    EXPECT_EQ(recorded.clearedAfter, static_cast<int>(recorded.count()));
}

// A stage set just before the process ends (a fatal line after the report,
// then the exit) is shown before the screen is cleared, even when the
// thread learns of both at once: here it is held in its first frame
// meanwhile.
TEST(Progress, TheLastStageIsShownBeforeTheClearing) {
    Recorded recorded;
    std::mutex gate;
    std::unique_lock held(gate);
    progress::Screen screen = recorded.screen();
    screen.show = [&gate, show = screen.show](const progress::Frame& f) {
        std::lock_guard pass(gate);
        show(f);
    };
    progress::Shower shower([] { return Counts{20, 20, 20, 2}; }, progress::Pacing{}, screen, 1h);
    std::this_thread::sleep_for(100ms);
    shower.setStage(Stage::failed);
    std::atomic<bool> finished{false};
    std::thread exiting([&] { finished = shower.finish(5s); });
    std::this_thread::sleep_for(100ms);
    held.unlock();
    exiting.join();
    EXPECT_TRUE(finished);
    ASSERT_EQ(recorded.count(), 2u);
    EXPECT_EQ(recorded.last().title, "hostedby: ended with an error, 20 of 20 names, 2 found");
    EXPECT_EQ(recorded.last().bar, console::Bar::error);
    EXPECT_EQ(recorded.clearedAfter, 2) << "cleared before the last frame";
}

#ifdef _WIN32
// What Wine can show: the console's title, through the console API. The
// screen sets the run's title and puts the one before back at the end, where
// the console is shared (here with no one: the test asks for it).
TEST(Progress, ConsoleTitleThroughTheConsoleApi) {
    // Wine gives a program started without a terminal a console with no
    // window, which takes no title: the test makes one of its own (which
    // needs a display driver, the null one under scripts/test.sh).
    if (!console::title()) {
        FreeConsole();
        ASSERT_TRUE(AllocConsole()) << "no console to be had: " << GetLastError();
    }
    console::setTitle("before the run");
    ASSERT_EQ(console::title(), "before the run");
    progress::Ways ways;
    ways.consoleTitle = true;
    ways.restoreTitle = true;
    const progress::Screen screen = progress::screenFor(ways);
    screen.show(progress::Frame{"hostedby: 1,240 of 10,000 names, 37 found, about 17 min left",
                                console::Bar::normal, 1240, 10000});
    EXPECT_EQ(console::title(), "hostedby: 1,240 of 10,000 names, 37 found, about 17 min left");
    screen.show(progress::Frame{"hostedby: done, 10,000 of 10,000 names, 40 found — ✓", console::Bar::normal,
                                10000, 10000});
    EXPECT_EQ(console::title(), "hostedby: done, 10,000 of 10,000 names, 40 found — ✓");
    screen.clear();
    EXPECT_EQ(console::title(), "before the run");
}
#endif

}  // namespace
}  // namespace hostedby
