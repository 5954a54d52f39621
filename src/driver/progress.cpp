/*
 * Shows how far a run has come in the console's title, the taskbar or a terminal tab, and never in
 * the log. waysToShow picks the outlets from facts about the console; screenFor turns them into
 * show and clear closures. A Shower thread wakes on events or on its interval, reads the counts
 * without holding its own lock, builds a Frame with title text, time-left estimate and bar, and
 * shows it only when the title changed. One process-wide Shower, made by start, receives the
 * stage, Enter and finish calls; each free function does nothing while none exists.
 */
#include "driver/progress.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <utility>

#include <fmt/format.h>

#include "driver/settings.h"

namespace hostedby::progress {

Ways waysToShow(const console::Facts& facts, bool windows, bool quiet) {
    Ways ways;
    if (!windows) {
        // Outside Windows the only outlet is the terminal's title, and only when standard output
        // is a console and output is not quiet.
        ways.terminalTitle = facts.outputIsConsole && !quiet;
        return ways;
    }
    // With no process counted on the console, nothing is shown at all.
    if (facts.processes == 0) return ways;
    ways.consoleTitle = true;
    // The old title is put back only when the facts count more than one process on the console.
    ways.restoreTitle = facts.processes > 1;
    // A pseudo-console's window is hidden by design; Windows Terminal's tab
    // takes the sequence instead, and other terminals get none.
    ways.taskbar = facts.windowVisible && !facts.pseudoConsole && facts.seenDesktop;
    ways.tabProgress = facts.pseudoConsole && facts.windowsTerminal && facts.outputIsConsole && !quiet;
    return ways;
}

std::chrono::milliseconds timeLeft(std::chrono::milliseconds elapsed, const Counts& counts, const Pacing& pacing) {
    const std::size_t threads = static_cast<std::size_t>(std::max(pacing.threads, 1));
    // Counts are clamped to total, so a started count above total never underflows the
    // subtraction.
    const std::size_t notStarted = counts.total - std::min(counts.started, counts.total);
    const std::size_t batches = (notStarted + threads - 1) / threads;
    // The pacing floor: with total 100, started 40, 10 threads, 100 ms per start and 200 ms per
    // batch, 60 names in 6 batches give 60*100 + 6*200 = 7200 ms.
    const std::chrono::milliseconds floor = pacing.startPause * static_cast<long long>(notStarted) +
                                            pacing.batchPause * static_cast<long long>(batches);
    if (counts.ended == 0) return floor;
    const std::size_t left = counts.total - std::min(counts.ended, counts.total);
    // Extrapolates the rate so far: 60000 ms elapsed for 30 ended with 70 left gives 140000 ms,
    // which beats the 7200 ms floor.
    const auto atRate = std::chrono::milliseconds(static_cast<long long>(
        static_cast<double>(elapsed.count()) * static_cast<double>(left) / static_cast<double>(counts.ended)));
    return std::max(floor, atRate);
}

std::string timeLeftText(std::chrono::milliseconds left) {
    if (left < std::chrono::minutes(1)) return "less than a minute left";
    // Rounded to the nearest minute: 89 s becomes 1 min and 90 s becomes 2; 150 min then reads
    // "about 2 h 30 min left", 120 min "about 2 h left".
    const long long minutes = (left + std::chrono::seconds(30)) / std::chrono::minutes(1);
    if (minutes < 60) return fmt::format("about {} min left", minutes);
    if (minutes % 60 == 0) return fmt::format("about {} h left", minutes / 60);
    return fmt::format("about {} h {} min left", minutes / 60, minutes % 60);
}

namespace {

// 10000 as "10,000": as a person reads a count, whatever the system's
// locale.
std::string grouped(std::size_t n) {
    const std::string digits = std::to_string(n);
    std::string text;
    for (std::size_t i = 0; i < digits.size(); ++i) {
        // A comma goes before each digit that starts a group of three counted from the right:
        // "1240" has size 4, so i = 1 gives "1,240".
        if (i > 0 && (digits.size() - i) % 3 == 0) text.push_back(',');
        text.push_back(digits[i]);
    }
    return text;
}

const char* stageWord(Stage stage) {
    switch (stage) {
        case Stage::running: return "";
        case Stage::stopping: return "stopping, ";
        case Stage::done: return "done, ";
        case Stage::interrupted: return "interrupted, ";
        case Stage::endedAtOnce: return "ended at once, ";
        case Stage::failed: return "ended with an error, ";
    }
    // Reached only for a value outside the enumerators.
    return "";
}

}  // namespace

std::string titleText(Stage stage, const Counts& counts, std::string_view timeLeft, bool pressEnter) {
    std::string text = fmt::format("hostedby: {}{} of {} name{}, {} found", stageWord(stage), grouped(counts.ended),
                                   grouped(counts.total), counts.total == 1 ? "" : "s", grouped(counts.found));
    // The time left is shown only while running; the caller passes an empty one in every other
    // stage.
    if (stage == Stage::running && !timeLeft.empty()) fmt::format_to(std::back_inserter(text), ", {}", timeLeft);
    if (pressEnter) text += "; press Enter to close this window";
    return text;
}

console::Bar barOf(Stage stage) {
    switch (stage) {
        case Stage::stopping:
        case Stage::interrupted: return console::Bar::paused;
        case Stage::endedAtOnce:
        case Stage::failed: return console::Bar::error;
        case Stage::running:
        case Stage::done: return console::Bar::normal;
    }
    return console::Bar::normal;
}

std::string terminalTitle(std::string_view text) { return fmt::format("\x1b]0;{}\x07", text); }

std::string tabProgress(console::Bar bar, std::size_t percent) {
    switch (bar) {
        case console::Bar::none: return "\x1b]9;4;0;0\x07";
        case console::Bar::normal: return fmt::format("\x1b]9;4;1;{}\x07", percent);
        case console::Bar::error: return fmt::format("\x1b]9;4;2;{}\x07", percent);
        case console::Bar::paused: return fmt::format("\x1b]9;4;4;{}\x07", percent);
    }
    return {};
}

Screen screenFor(const Ways& ways) {
    struct Kept {
        Ways ways;
        std::optional<std::string> titleBefore;
        bool pushed = false;
    };
    // Shared by both closures, so the saved title and the pushed flag outlive this call and are
    // seen by each.
    auto kept = std::make_shared<Kept>();
    kept->ways = ways;
    // Read before any frame changes it, and only when it is to be restored.
    if (ways.consoleTitle && ways.restoreTitle) kept->titleBefore = console::title();
    Screen screen;
    // Both run on the shower's thread alone.
    screen.show = [kept](const Frame& frame) {
        const Ways& w = kept->ways;
        if (w.consoleTitle) console::setTitle(frame.title);
        if (w.taskbar) console::setTaskbarProgress(frame.bar, frame.done, frame.total);
        if (w.tabProgress) {
            (void)console::writeSequence(tabProgress(frame.bar, frame.total == 0 ? 0 : frame.done * 100 / frame.total));
        }
        if (w.terminalTitle) {
            // The title before the run goes on the stack with the first one.
            std::string sequences = kept->pushed ? "" : std::string(pushTitle);
            sequences += terminalTitle(frame.title);
            kept->pushed = true;
            (void)console::writeSequence(sequences);
        }
    };
    screen.clear = [kept] {
        const Ways& w = kept->ways;
        if (kept->titleBefore) console::setTitle(*kept->titleBefore);
        if (w.taskbar) console::setTaskbarProgress(console::Bar::none, 0, 0);
        if (w.tabProgress) (void)console::writeSequence(tabProgress(console::Bar::none, 0));
        // Popped only if a push was written; otherwise the stack holds nothing of this run.
        if (w.terminalTitle && kept->pushed) (void)console::writeSequence(popTitle);
    };
    return screen;
}

Shower::Shower(std::function<Counts()> counts, const Pacing& pacing, Screen screen, std::chrono::milliseconds interval)
    : _counts(std::move(counts)), _pacing(pacing), _screen(std::move(screen)), _interval(interval) {
    // Started in the body, after every member, the thread's included, is initialised, so run never
    // sees a half-built object.
    _thread = std::thread([this] { run(); });
}

Shower::~Shower() {
    (void)finish(std::chrono::seconds(0));
    _thread.join();
}

void Shower::batchBegins() {
    std::lock_guard guard(_lock);
    _event = true;
    _changed.notify_all();
}

void Shower::setStage(Stage stage) {
    std::lock_guard guard(_lock);
    // Stages only move on: the interrupts' thread may tell of a first
    // interrupt ("stopping") after the main flow has gone on to the end.
    if (stage <= _stage) return;
    _stage = stage;
    _event = true;
    _changed.notify_all();
}

void Shower::pressEnter() {
    std::lock_guard guard(_lock);
    _pressEnter = true;
    _event = true;
    _changed.notify_all();
}

bool Shower::finish(std::chrono::milliseconds patience) {
    std::unique_lock guard(_lock);
    _finishing = true;
    _changed.notify_all();
    // True only if run set _finished before patience ran out; the thread goes on either way.
    return _changed.wait_for(guard, patience, [this] { return _finished; });
}

void Shower::run() {
    using Clock = std::chrono::steady_clock;
    std::unique_lock guard(_lock);
    // One interval back, so the first wait's deadline has already passed.
    Clock::time_point last = Clock::now() - _interval;
    std::string shown;
    for (;;) {
        // Wakes on a batch, stage, Enter or finish event, or once an interval has passed since the
        // last look.
        _changed.wait_until(guard, last + _interval, [this] { return _event || _finishing; });
        // The shared fields are copied under the lock, so the rest of the pass works on one
        // consistent snapshot.
        _event = false;
        const bool finishing = _finishing;
        const Stage stage = _stage;
        const bool pressEnter = _pressEnter;
        guard.unlock();
        // The counts come from the run's own locks, and the screen may wait
        // on a terminal: neither under this lock.
        const Counts counts = _counts();
        const auto now = Clock::now();
        const std::string timeLeft =
            stage == Stage::running
                ? timeLeftText(progress::timeLeft(std::chrono::duration_cast<std::chrono::milliseconds>(now - _began),
                                                  counts, _pacing))
                : "";
        Frame frame{titleText(stage, counts, timeLeft, pressEnter), barOf(stage), counts.ended, counts.total};
        // A frame with the same title as the last one shown is skipped, so a still title costs no
        // screen writes.
        if (frame.title != shown) {
            _screen.show(frame);
            shown = std::move(frame.title);
        }
        // The next look is an interval on, whether this one showed a frame
        // or not: a title that stays the same (names waiting on time-outs,
        // a window waiting for Enter) must not keep the thread looking.
        last = now;
        // The frame of this pass has already gone out, so the last state is shown before the
        // screen is cleared.
        if (finishing) {
            _screen.clear();
            guard.lock();
            _finished = true;
            _changed.notify_all();
            return;
        }
        guard.lock();
    }
}

namespace {

// Set once, by the main flow, and read by it and by the interrupts'
// thread. Never destroyed: the process ends with std::_Exit, its thread
// running.
std::atomic<Shower*> shower = nullptr;

}  // namespace

void start(std::function<Counts()> counts, const Pacing& pacing) {
#ifdef _WIN32
    constexpr bool windows = true;
#else
    constexpr bool windows = false;
#endif
    const Ways ways = waysToShow(console::facts(), windows, settings::_quiet);
    // A second start, or a console that allows no outlet, leaves things as they are.
    if (!ways.any() || shower.load() != nullptr) return;
    try {
        shower = new Shower(std::move(counts), pacing, screenFor(ways));
    } catch (const std::exception&) {
        // No thread to be had: the run goes on without showing its progress.
    }
}

void batchBegins() {
    if (Shower* s = shower.load()) s->batchBegins();
}

void setStage(Stage stage) {
    if (Shower* s = shower.load()) s->setStage(stage);
}

void pressEnter() {
    if (Shower* s = shower.load()) s->pressEnter();
}

void finish() {
    // Waits at most half a second, so a terminal that does not take its bytes cannot hold up the
    // exit.
    if (Shower* s = shower.load()) (void)s->finish(std::chrono::milliseconds(500));
}

}  // namespace hostedby::progress
