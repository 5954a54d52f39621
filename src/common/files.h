#pragma once

// The file operations of the program, behind our own functions so that a
// Windows build replaces files.cpp alone. Errors read like
// "open names.txt: No such file or directory": the operation, the path and
// the system's description of the cause.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace hostedby::files {

// An OS file handle (a descriptor on POSIX). Closing is left to the owner:
// the log file, for one, stays open until the process ends.
struct Handle {
    std::intptr_t value = -1;
    bool valid() const noexcept { return value >= 0; }
};

Handle standardOutput();
Handle standardError();

// True when the existence test succeeds: something (file, directory, ...)
// is at `path`.
bool exists(const std::string& path);
// Removes a file, also one marked read-only, or an empty directory.
Status remove(const std::string& path);
// One directory; its parent must exist.
Status makeDirectory(const std::string& path);
// True only when the test says that nothing is at `path`; a test that fails
// for another cause (no permission, say) does not count as missing.
bool definitelyMissing(const std::string& path);

// Creates a new file for writing only, every write at the end. Anything
// already at `path` (a file, a hard link to one, a symbolic link or, on
// Windows, any reparse point) makes it fail: nothing there is opened or
// followed.
Result<Handle> createForAppend(const std::string& path);
Result<Handle> openForReading(const std::string& path);
void close(Handle handle) noexcept;
// The size of an open file; nothing when the system cannot tell (a pipe).
std::optional<std::uint64_t> sizeOf(Handle handle) noexcept;

// Hands `data` to the handle; a short write is continued so that a line is
// never cut. Fails ("write PATH: reason", `path` naming what the handle
// writes to) when any of it could not be written.
Status write(Handle handle, std::string_view path, std::string_view data);
// Reads up to `size` bytes; 0 at the end of the file.
Result<std::size_t> read(Handle handle, const std::string& path, char* buffer, std::size_t size);

// The program's arguments as UTF-8 (on Windows taken from the wide command
// line, so that any path can be named, not only those of the ANSI code page).
std::vector<std::string> commandLine(int argc, char** argv);

// Call first thing in main(), before anything is opened. On POSIX systems
// a standard descriptor (0, 1, 2) that the process was started without gets
// /dev/null, so that no file the program opens lands on it: the log file on
// descriptor 1 would get every line twice, once as the file and once as
// standard output. Windows leaves a missing standard handle out already.
void initStandardStreams();

// The directory part of a path: everything before its last separator (both
// "/" and "\" count), cleaned to its shortest equivalent form; "." for a
// bare file name.
std::string directoryPart(std::string_view path);

}  // namespace hostedby::files
