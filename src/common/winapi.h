#pragma once

// Small helpers for the Windows side of the OS layer: UTF-8 and UTF-16, and
// Windows' own description of an error code.

#ifdef _WIN32

#include <string>
#include <string_view>

namespace hostedby::winapi {

std::wstring widen(std::string_view utf8);
std::string narrow(std::wstring_view utf16);

// The system's description of a Win32 or Winsock error code, as one line
// without its line end ("The system cannot find the file specified.").
// Where the system has none (Wine lacks some Winsock texts), a text of our
// own, or "error N".
std::string errorText(unsigned long code);

}  // namespace hostedby::winapi

#endif  // _WIN32
