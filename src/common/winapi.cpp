/*
 * Thin Win32 helpers for UTF-8 and UTF-16 conversion, one-line error texts, and a walk over the
 * system's root certificates. widen and narrow each call the conversion API twice: first with no
 * output, to learn the length, then to fill a string of exactly that size. errorText asks the
 * system for its message, converts it with narrow and trims the line end. Only after that does it
 * fall back to the built-in Winsock texts, and finally to "error N".
 */
#ifdef _WIN32

#include "common/winapi.h"

#include <windows.h>
#include <wincrypt.h>

#include <fmt/format.h>

namespace hostedby::winapi {

std::wstring widen(std::string_view utf8) {
    if (utf8.empty()) return {};
    // With an explicit length the input is not read as null-terminated, so no terminating null is
    // counted; a conversion that fails returns 0 and leaves an empty string.
    const int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
    std::wstring out(static_cast<std::size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
    return out;
}

std::string narrow(std::wstring_view utf16) {
    if (utf16.empty()) return {};
    const int n = WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()), nullptr, 0,
                                      nullptr, nullptr);
    std::string out(static_cast<std::size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()), out.data(), n, nullptr, nullptr);
    return out;
}

namespace {

// Texts for the Winsock codes a connection can end with, for systems that
// have none of their own for them (Wine has none for some). They are
// Windows' own words.
const char* knownText(unsigned long code) {
    switch (code) {
        case WSAECONNREFUSED:
            return "No connection could be made because the target machine actively refused it.";
        case WSAETIMEDOUT:
            return "A connection attempt failed because the connected party did not properly respond after a "
                   "period of time, or established connection failed because connected host has failed to respond.";
        case WSAECONNRESET: return "An existing connection was forcibly closed by the remote host.";
        case WSAECONNABORTED:
            return "An established connection was aborted by the software in your host machine.";
        case WSAENETUNREACH: return "A socket operation was attempted to an unreachable network.";
        case WSAEHOSTUNREACH: return "A socket operation was attempted to an unreachable host.";
        case WSAHOST_NOT_FOUND: return "No such host is known.";
        case WSATRY_AGAIN:
            return "This is usually a temporary error during hostname resolution and means that the local server "
                   "did not receive a response from an authoritative server.";
        case WSANO_DATA: return "The requested name is valid, but no data of the requested type was found.";
        default: return nullptr;
    }
}

}  // namespace

std::string errorText(unsigned long code) {
    wchar_t* buffer = nullptr;
    const DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                       FORMAT_MESSAGE_IGNORE_INSERTS,
                                   nullptr, code, 0,
                                   reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    std::string text;
    if (n != 0 && buffer != nullptr) text = narrow(std::wstring_view(buffer, n));
    if (buffer != nullptr) LocalFree(buffer);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
    if (!text.empty()) return text;
    if (const char* known = knownText(code)) return known;
    return fmt::format("error {}", code);
}

void forEachRootCertificate(const std::function<void(const unsigned char* der, std::size_t size)>& take) {
    HCERTSTORE system = CertOpenSystemStoreW(0, L"ROOT");
    if (system == nullptr) return;
    for (PCCERT_CONTEXT ctx = CertEnumCertificatesInStore(system, nullptr); ctx != nullptr;
         ctx = CertEnumCertificatesInStore(system, ctx)) {
        take(ctx->pbCertEncoded, ctx->cbCertEncoded);
    }
    CertCloseStore(system, 0);
}

}  // namespace hostedby::winapi

#endif  // _WIN32
