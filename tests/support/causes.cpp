/*
 * Maps each Cause to the text the platform gives for a matching error code, through
 * winapi::errorText on Windows and std::strerror elsewhere, so tests can compare against the
 * messages the program quotes. socketCauseText builds on causeText and changes only the case of
 * the first letter.
 */
#include "support/causes.h"

#ifdef _WIN32
#include <winsock2.h>
#include <windows.h>

#include "common/winapi.h"
#else
#include <cerrno>
#include <cstring>
#endif

namespace hostedby::testing {

std::string causeText(Cause cause) {
#ifdef _WIN32
    switch (cause) {
        case Cause::noSuchFile: return winapi::errorText(ERROR_FILE_NOT_FOUND);
        case Cause::noSuchPath: return winapi::errorText(ERROR_PATH_NOT_FOUND);
        case Cause::notEmpty: return winapi::errorText(ERROR_DIR_NOT_EMPTY);
        case Cause::accessDenied: return winapi::errorText(ERROR_ACCESS_DENIED);
        case Cause::fileExists: return winapi::errorText(ERROR_FILE_EXISTS);
        // On Windows readOnlyHandle uses the same code as accessDenied, so the two causes give
        // identical text there.
        case Cause::readOnlyHandle: return winapi::errorText(ERROR_ACCESS_DENIED);
        case Cause::connectionRefused: return winapi::errorText(WSAECONNREFUSED);
        case Cause::connectionReset: return winapi::errorText(WSAECONNRESET);
    }
#else
    switch (cause) {
        case Cause::noSuchFile:
        // On POSIX both missing-file causes fall through to ENOENT and give the same text.
        case Cause::noSuchPath: return std::strerror(ENOENT);
        case Cause::notEmpty: return std::strerror(ENOTEMPTY);
        case Cause::accessDenied: return std::strerror(EACCES);
        case Cause::fileExists: return std::strerror(EEXIST);
        case Cause::readOnlyHandle: return std::strerror(EBADF);
        case Cause::connectionRefused: return std::strerror(ECONNREFUSED);
        case Cause::connectionReset: return std::strerror(ECONNRESET);
    }
#endif
    // Reached only for a value outside the listed enumerators, which yields an empty string.
    return {};
}

std::string socketCauseText(Cause cause) {
    std::string text = causeText(cause);
    // Only an ASCII capital is lowered: a text starting with 'C' gets 'c'. An empty text, or one
    // starting with any other character, comes back unchanged.
    if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
    return text;
}

}  // namespace hostedby::testing
