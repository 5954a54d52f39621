#include "common/console.h"

#ifdef _WIN32

#include <windows.h>
#include <objbase.h>
#include <shobjidl.h>

#include <algorithm>
#include <string>
#include <string_view>

#include "common/winapi.h"

#ifndef ENABLE_VIRTUAL_TERMINAL_PROCESSING
#define ENABLE_VIRTUAL_TERMINAL_PROCESSING 0x0004
#endif

namespace hostedby::console {

namespace {

bool isConsole(DWORD which) {
    DWORD mode = 0;
    const HANDLE h = GetStdHandle(which);
    return h != nullptr && h != INVALID_HANDLE_VALUE && GetConsoleMode(h, &mode) != 0;
}

bool ofClass(HWND window, std::wstring_view name) {
    wchar_t className[64] = {};
    return window != nullptr && GetClassNameW(window, className, 64) > 0 && std::wstring_view(className) == name;
}

}  // namespace

Facts facts() {
    Facts f;
    DWORD ids[2];
    // The count of attached processes, whether or not they fit in the array.
    f.processes = GetConsoleProcessList(ids, 2);
    f.inputIsConsole = isConsole(STD_INPUT_HANDLE);
    f.outputIsConsole = isConsole(STD_OUTPUT_HANDLE);
    const HWND window = GetConsoleWindow();
    f.windowVisible = window != nullptr && IsWindowVisible(window) != 0;
    // The window a pseudo-console's host makes for the programs that ask
    // for one is of this class.
    f.pseudoConsole = ofClass(window, L"PseudoConsoleWindow");
    // Windows Terminal makes its own window the owner of that one (so that
    // a console program's dialogs open over the terminal); other hosts of
    // pseudo-consoles leave it without, or give it theirs.
    f.windowsTerminal = f.pseudoConsole && ofClass(GetAncestor(window, GA_ROOTOWNER), L"CASCADIA_HOSTING_WINDOW_CLASS");
    USEROBJECTFLAGS flags{};
    DWORD needed = 0;
    const HWINSTA station = GetProcessWindowStation();
    f.seenDesktop = station != nullptr &&
                    GetUserObjectInformationW(station, UOI_FLAGS, &flags, sizeof flags, &needed) != 0 &&
                    (flags.dwFlags & WSF_VISIBLE) != 0;
    return f;
}

void write(std::string_view text) {
    const HANDLE h = CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                 OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) return;
    const std::wstring wide = winapi::widen(text);
    DWORD n = 0;
    WriteConsoleW(h, wide.data(), static_cast<DWORD>(wide.size()), &n, nullptr);
    CloseHandle(h);
}

void waitForEnter() {
    const HANDLE h = CreateFileW(L"CONIN$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                 OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) return;
    // Keys typed while the run went on are not taken for the answer.
    FlushConsoleInputBuffer(h);
    wchar_t buffer[256];
    for (;;) {
        DWORD n = 0;
        if (!ReadConsoleW(h, buffer, 256, &n, nullptr) || n == 0) break;
        if (std::wstring_view(buffer, n).find_first_of(L"\r\n") != std::wstring_view::npos) break;
    }
    CloseHandle(h);
}

std::optional<std::string> title() {
    // A title holds fewer than 32K characters.
    std::wstring buffer(32768, L'\0');
    SetLastError(ERROR_SUCCESS);
    const DWORD n = GetConsoleTitleW(buffer.data(), static_cast<DWORD>(buffer.size()));
    // An empty title is 0 too, without an error.
    if (n == 0 && GetLastError() != ERROR_SUCCESS) return std::nullopt;
    buffer.resize(std::min<std::size_t>(n, buffer.size() - 1));
    return winapi::narrow(buffer);
}

void setTitle(std::string_view text) { SetConsoleTitleW(winapi::widen(text).c_str()); }

namespace {

// The shell's taskbar list, made once on the thread that shows the
// progress; none where COM or the shell cannot give it.
ITaskbarList3* makeTaskbar() {
    const HRESULT init = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    // Already set up otherwise on this thread: its objects serve as well.
    if (FAILED(init) && init != RPC_E_CHANGED_MODE) return nullptr;
    ITaskbarList3* list = nullptr;
    if (FAILED(CoCreateInstance(CLSID_TaskbarList, nullptr, CLSCTX_INPROC_SERVER, IID_ITaskbarList3,
                                reinterpret_cast<void**>(&list))) ||
        list == nullptr) {
        return nullptr;
    }
    if (FAILED(list->HrInit())) {
        list->Release();
        return nullptr;
    }
    return list;
}

}  // namespace

void setTaskbarProgress(Bar bar, std::uint64_t done, std::uint64_t total) {
    static ITaskbarList3* const list = makeTaskbar();
    const HWND window = GetConsoleWindow();
    if (list == nullptr || window == nullptr) return;
    if (bar == Bar::none) {
        list->SetProgressState(window, TBPF_NOPROGRESS);
        return;
    }
    // The value first: it turns a bar that shows none into a normal one.
    list->SetProgressValue(window, done, total == 0 ? 1 : total);
    list->SetProgressState(window, bar == Bar::paused ? TBPF_PAUSED : bar == Bar::error ? TBPF_ERROR : TBPF_NORMAL);
}

bool writeSequence(std::string_view sequence) {
    const HANDLE h = CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                 OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    // A console processes sequences only with this mode on; one that cannot
    // have it on (before Windows 10) would show them as text.
    DWORD mode = 0;
    bool ready = GetConsoleMode(h, &mode) != 0;
    const bool wasOn = ready && (mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0;
    if (ready && !wasOn) ready = SetConsoleMode(h, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0;
    if (ready) {
        const std::wstring wide = winapi::widen(sequence);
        DWORD n = 0;
        WriteConsoleW(h, wide.data(), static_cast<DWORD>(wide.size()), &n, nullptr);
        if (!wasOn) SetConsoleMode(h, mode);
    }
    CloseHandle(h);
    return ready;
}

}  // namespace hostedby::console

#else

#include <unistd.h>

#include "common/files.h"

namespace hostedby::console {

Facts facts() {
    Facts f;
    f.outputIsConsole = ::isatty(STDOUT_FILENO) == 1;
    return f;
}

void write(std::string_view) {}
void waitForEnter() {}
std::optional<std::string> title() { return std::nullopt; }
void setTitle(std::string_view) {}
void setTaskbarProgress(Bar, std::uint64_t, std::uint64_t) {}

bool writeSequence(std::string_view sequence) {
    return static_cast<bool>(files::write(files::standardOutput(), "standard output", sequence));
}

}  // namespace hostedby::console

#endif
