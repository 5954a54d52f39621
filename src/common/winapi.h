#pragma once

// Small helpers for the Windows side of the OS layer: UTF-8 and UTF-16,
// Windows' own description of an error code, and the system's trusted roots.

#ifdef _WIN32

#include <cstddef>
#include <functional>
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

// Hands `take` the DER bytes of each certificate in the system's "ROOT"
// store, one at a time and valid only during the call; nothing when the
// store cannot be opened.
void forEachRootCertificate(const std::function<void(const unsigned char* der, std::size_t size)>& take);

}  // namespace hostedby::winapi

#endif  // _WIN32
