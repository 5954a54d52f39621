#pragma once

// Where a long run stands, shown where a person glances: the title of the
// console window or terminal ("hostedby: 1,240 of 10,000 names, 37 found,
// about 17 min left") and, on Windows, the progress bar of the window's
// taskbar button or of Windows Terminal's tab. Never in the log: standard
// output gets nothing but the terminal's escape sequences, and those only
// when it is a terminal. A thread of its own shows it, a few times a second
// at most and at every batch, never under the log's lock, so that a
// terminal that does not take its bytes holds up no task.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "common/console.h"

namespace hostedby::progress {

// The ways the progress can be shown where the program runs.
struct Ways {
    // Windows: the console's title, set through the console API. It is no
    // output, so it is set also when standard output is redirected or the
    // build is quiet.
    bool consoleTitle = false;
    // Windows: the title the console had is put back at exit, since its
    // window outlives the program (a shell shares it).
    bool restoreTitle = false;
    // Windows: the progress bar of the taskbar button of a classic console
    // window.
    bool taskbar = false;
    // Windows Terminal: the progress sequence its tab reads (OSC 9;4),
    // written to the pseudo-console that stands for it.
    bool tabProgress = false;
    // POSIX systems: the terminal's title sequence, with the title before
    // the run saved on the terminal's title stack and put back at exit.
    bool terminalTitle = false;

    bool any() const { return consoleTitle || taskbar || tabProgress || terminalTitle; }
};

// Decided by what the console is, never by guessing: an escape sequence
// goes only to a terminal or a pseudo-console, which read it, never to a
// classic console window, which would show it as text; nothing goes to
// standard output when it is a file or a pipe, or the build is quiet.
Ways waysToShow(const console::Facts& facts, bool windows, bool quiet);

// Where the run stands.
struct Counts {
    std::size_t total = 0;    // names in the list
    std::size_t started = 0;  // names started
    std::size_t ended = 0;    // names inspected: started and ended
    std::size_t found = 0;    // names found so far
};

// The scheduler's pacing, which no run can go faster than.
struct Pacing {
    int threads = 10;
    std::chrono::milliseconds batchPause{200};
    std::chrono::milliseconds startPause{100};
};

// How long the rest of the run will take: at the rate of the run so far,
// but never less than the pacing alone takes for the names not started (so
// the first batch, with no name inspected yet, gets the pacing's figure).
std::chrono::milliseconds timeLeft(std::chrono::milliseconds elapsed, const Counts& counts, const Pacing& pacing);
// "less than a minute left", "about 17 min left", "about 3 h 35 min left".
std::string timeLeftText(std::chrono::milliseconds left);

// In the order a run goes through them: a stage never gives way to an
// earlier one.
enum class Stage {
    running,
    stopping,     // a first interrupt: the names under way are ending
    done,         // every name inspected: the report is written
    interrupted,  // the report after a first interrupt
    endedAtOnce,  // a second interrupt, or a console going away
    failed,       // a fatal error after the report
};

// The title for `stage`: "hostedby: 1,240 of 10,000 names, 37 found, about
// 17 min left" while running (with `timeLeft`), "hostedby: done, 10,000 of
// 10,000 names, 37 found" at the end; with `pressEnter`, followed by
// "; press Enter to close this window".
std::string titleText(Stage stage, const Counts& counts, std::string_view timeLeft, bool pressEnter);

// The bar for `stage`: normal while running and when done, paused when the
// run was stopped gently, an error when it was ended at once or failed.
console::Bar barOf(Stage stage);

// The terminal's escape sequences: the title (OSC 0, icon name and window
// title), the title stack of xterm and the terminals that follow it (push
// and pop both titles), and Windows Terminal's progress (OSC 9;4).
std::string terminalTitle(std::string_view text);
inline constexpr std::string_view pushTitle = "\x1b[22;0t";
inline constexpr std::string_view popTitle = "\x1b[23;0t";
std::string tabProgress(console::Bar bar, std::size_t percent);

// One showing of the progress.
struct Frame {
    std::string title;
    console::Bar bar = console::Bar::normal;
    std::size_t done = 0;
    std::size_t total = 0;
};

// Where frames go: the console's title, the taskbar, the terminal. `clear`
// puts back what was there before the first frame.
struct Screen {
    std::function<void(const Frame&)> show;
    std::function<void()> clear;
};

// The screen for `ways`: the console API, the taskbar, the sequences.
Screen screenFor(const Ways& ways);

// Shows the progress of a run on a thread of its own: the first frame at
// once, then a frame whenever the title changed, no sooner than `interval`
// after the one before, except at a batch's start and a change of stage,
// which are shown at once.
class Shower {
public:
    Shower(std::function<Counts()> counts, const Pacing& pacing, Screen screen,
           std::chrono::milliseconds interval = std::chrono::milliseconds(500));
    // Finishes and waits for the thread: for tests (the program never
    // destroys one), whose screens do not block.
    ~Shower();
    Shower(const Shower&) = delete;
    Shower& operator=(const Shower&) = delete;

    void batchBegins();
    void setStage(Stage stage);
    void pressEnter();
    // Shows the last frame, if it was not shown yet, then clears the screen.
    // True when that was done within `patience`.
    bool finish(std::chrono::milliseconds patience);

private:
    void run();

    const std::function<Counts()> _counts;
    const Pacing _pacing;
    const Screen _screen;
    const std::chrono::milliseconds _interval;
    const std::chrono::steady_clock::time_point _began = std::chrono::steady_clock::now();

    std::mutex _lock;
    std::condition_variable _changed;
    Stage _stage = Stage::running;
    bool _pressEnter = false;
    bool _event = true;  // the first frame comes at once
    bool _finishing = false;
    bool _finished = false;
    std::thread _thread;
};

// The process's one showing of its run, where the console allows any; the
// functions below do nothing without it (before the run, in tests).
void start(std::function<Counts()> counts, const Pacing& pacing);
void batchBegins();
void setStage(Stage stage);
// The console window stays open for Enter: the title says so.
void pressEnter();
// At exit: the title before the run back, the bars gone; within half a
// second, whatever the terminal does.
void finish();

}  // namespace hostedby::progress
