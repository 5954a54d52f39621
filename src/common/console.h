#pragma once

// The console the program runs in, apart from its standard streams: whether
// it is the program's alone (a window that Explorer opened for it), a word
// to the user there that no log gets, and what the window shows besides its
// text (its title, the progress in its taskbar button or tab).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace hostedby::console {

struct Facts {
    // Processes attached to the console, the program included; 0 when it
    // has none (and on POSIX systems, where the question does not arise).
    unsigned processes = 0;
    bool inputIsConsole = false;   // standard input is the console, not a file or pipe
    // Standard output is the console; on POSIX systems, a terminal.
    bool outputIsConsole = false;
    // The console has a window on the screen. A console that a launcher
    // made hidden for a run in the background has none, nor has the
    // pseudo-console behind Windows Terminal (whose tab shows its text).
    bool windowVisible = false;
    // The console is a pseudo-console: a terminal (Windows Terminal, also as
    // the default terminal that Explorer's double-click opens) shows its
    // text in a tab, and its window is hidden by design.
    bool pseudoConsole = false;
    // The pseudo-console is Windows Terminal's, which reads a progress
    // sequence for its tab; another terminal might take the sequence for
    // something else (some show any OSC 9 as a desktop notification).
    bool windowsTerminal = false;
    // The process runs where a user can see windows: not in a window station
    // of the background (a task that runs whether or not its user is logged
    // on, a service), where even a visible window is seen by no one.
    bool seenDesktop = false;
};

Facts facts();

// Writes `text` to the console itself (Windows: CONOUT$), whatever standard
// output and standard error are. Nothing where there is no console.
void write(std::string_view text);

// Waits until the user presses Enter in the console (or its input ends).
void waitForEnter();

// The console's title (Windows: the console API, which a classic console
// window and Windows Terminal's tab both show); nothing where there is no
// console, and on POSIX systems, whose terminals are told theirs by escape
// sequences (writeSequence()).
std::optional<std::string> title();
void setTitle(std::string_view text);

// The progress shown in the taskbar button of the console's window
// (Windows' taskbar list, for a classic console window); nothing elsewhere.
// Called from one thread only: the taskbar's object is made on it.
enum class Bar { none, normal, paused, error };
void setTaskbarProgress(Bar bar, std::uint64_t done, std::uint64_t total);

// Writes an escape sequence for the terminal: on POSIX systems to standard
// output, on Windows to the console with its processing of sequences on for
// the write. False, with nothing written, where the console would show it as
// text (a Windows console that cannot process sequences).
bool writeSequence(std::string_view sequence);

}  // namespace hostedby::console
