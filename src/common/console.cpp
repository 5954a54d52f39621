#include "common/console.h"

#ifdef _WIN32

#include <windows.h>

#include <string>
#include <string_view>

#include "common/winapi.h"

namespace hostedby::console {

namespace {

bool isConsole(DWORD which) {
    DWORD mode = 0;
    const HANDLE h = GetStdHandle(which);
    return h != nullptr && h != INVALID_HANDLE_VALUE && GetConsoleMode(h, &mode) != 0;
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
    wchar_t className[32] = {};
    f.pseudoConsole = window != nullptr && GetClassNameW(window, className, 32) > 0 &&
                      std::wstring_view(className) == L"PseudoConsoleWindow";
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

}  // namespace hostedby::console

#else

namespace hostedby::console {

Facts facts() { return Facts{}; }
void write(std::string_view) {}
void waitForEnter() {}

}  // namespace hostedby::console

#endif
