// The file layer on Windows: wide-character paths, Windows' descriptions of
// errors, and a console that is written as text.

#ifdef _WIN32

#include "common/files.h"

#include <windows.h>
#include <shellapi.h>

#include <fmt/format.h>

#include "common/text.h"
#include "common/winapi.h"

namespace hostedby::files {

namespace {

Error osError(std::string_view operation, std::string_view path, DWORD code) {
    return Error(fmt::format("{} {}: {}", operation, path, winapi::errorText(code)));
}

HANDLE native(Handle h) { return reinterpret_cast<HANDLE>(h.value); }
Handle wrap(HANDLE h) {
    return Handle{h == INVALID_HANDLE_VALUE || h == nullptr ? -1 : reinterpret_cast<std::intptr_t>(h)};
}

bool isConsole(HANDLE h) {
    DWORD mode = 0;
    return GetConsoleMode(h, &mode) != 0;
}

}  // namespace

Handle standardOutput() { return wrap(GetStdHandle(STD_OUTPUT_HANDLE)); }
Handle standardError() { return wrap(GetStdHandle(STD_ERROR_HANDLE)); }

bool exists(const std::string& path) {
    return GetFileAttributesW(winapi::widen(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

bool definitelyMissing(const std::string& path) {
    if (GetFileAttributesW(winapi::widen(path).c_str()) != INVALID_FILE_ATTRIBUTES) return false;
    const DWORD e = GetLastError();
    return e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND;
}

Status remove(const std::string& path) {
    const std::wstring wide = winapi::widen(path);
    const DWORD attributes = GetFileAttributesW(wide.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) return fail(osError("remove", path, GetLastError()));
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        if (RemoveDirectoryW(wide.c_str())) return {};
        return fail(osError("remove", path, GetLastError()));
    }
    // A file marked read-only cannot be deleted until the mark is cleared.
    if ((attributes & FILE_ATTRIBUTE_READONLY) != 0) {
        SetFileAttributesW(wide.c_str(), attributes & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY));
    }
    if (DeleteFileW(wide.c_str())) return {};
    const DWORD e = GetLastError();
    if ((attributes & FILE_ATTRIBUTE_READONLY) != 0) SetFileAttributesW(wide.c_str(), attributes);
    return fail(osError("remove", path, e));
}

Status makeDirectory(const std::string& path) {
    if (CreateDirectoryW(winapi::widen(path).c_str(), nullptr)) return {};
    return fail(osError("mkdir", path, GetLastError()));
}

Result<Handle> createForAppend(const std::string& path) {
    // Other programs may read and write the log while the run goes on. The
    // file was removed just before: anything put at the path meanwhile (a
    // file, a hard link) makes CREATE_NEW fail. A reparse point (a symbolic
    // link, a junction) would not be followed either, and is refused.
    const HANDLE h = CreateFileW(winapi::widen(path).c_str(), FILE_APPEND_DATA | FILE_READ_ATTRIBUTES,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, CREATE_NEW,
                                 FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) return fail(osError("open", path, GetLastError()));
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(h, &info) || (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
        CloseHandle(h);
        return fail(osError("open", path, ERROR_CANT_ACCESS_FILE));
    }
    return wrap(h);
}

Result<Handle> openForReading(const std::string& path) {
    const HANDLE h = CreateFileW(winapi::widen(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                 nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return fail(osError("open", path, GetLastError()));
    return wrap(h);
}

void close(Handle handle) noexcept {
    if (handle.valid()) CloseHandle(native(handle));
}

std::optional<std::uint64_t> sizeOf(Handle handle) noexcept {
    LARGE_INTEGER size{};
    if (GetFileType(native(handle)) != FILE_TYPE_DISK || !GetFileSizeEx(native(handle), &size)) return std::nullopt;
    return static_cast<std::uint64_t>(size.QuadPart);
}

Status write(Handle handle, std::string_view path, std::string_view data) {
    const HANDLE h = native(handle);
    if (!handle.valid()) return fail(osError("write", path, ERROR_INVALID_HANDLE));
    if (isConsole(h)) {
        // A console takes characters: the UTF-8 text goes in as UTF-16, so
        // that it shows right whatever the console's code page, which stays
        // as the user set it.
        const std::wstring text = winapi::widen(data);
        std::wstring_view left(text);
        while (!left.empty()) {
            DWORD n = 0;
            const DWORD chunk = static_cast<DWORD>(text::utf16Chunk(left, 16384));
            if (!WriteConsoleW(h, left.data(), chunk, &n, nullptr)) return fail(osError("write", path, GetLastError()));
            if (n == 0) return fail(fmt::format("write {}: nothing written", path));
            left.remove_prefix(n);
        }
        return {};
    }
    // Anything else (a file, a pipe) gets the bytes as they are: line ends
    // stay LF alone, as in the log file.
    while (!data.empty()) {
        DWORD n = 0;
        const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(data.size(), 1u << 30));
        if (!WriteFile(h, data.data(), chunk, &n, nullptr)) return fail(osError("write", path, GetLastError()));
        if (n == 0) return fail(fmt::format("write {}: nothing written", path));
        data.remove_prefix(n);
    }
    return {};
}

Result<std::size_t> read(Handle handle, const std::string& path, char* buffer, std::size_t size) {
    DWORD n = 0;
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(size, 1u << 30));
    if (!ReadFile(native(handle), buffer, chunk, &n, nullptr)) {
        const DWORD e = GetLastError();
        if (e == ERROR_BROKEN_PIPE || e == ERROR_HANDLE_EOF) return 0;
        return fail(osError("read", path, e));
    }
    return static_cast<std::size_t>(n);
}

std::vector<std::string> commandLine(int argc, char** argv) {
    int count = 0;
    LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &count);
    if (wide == nullptr) return std::vector<std::string>(argv, argv + argc);
    std::vector<std::string> out;
    for (int i = 0; i < count; ++i) out.push_back(winapi::narrow(wide[i]));
    LocalFree(wide);
    return out;
}

// A standard handle that the process was started without is left out by
// standardOutput() and standardError(), and a file the program opens never
// takes its place: nothing to do. The console's code page is not touched
// either: the log reaches a console as UTF-16 (write()), and a code page
// changed here would stay changed for the user's console after the run.
void initStandardStreams() {}

}  // namespace hostedby::files

#endif  // _WIN32
