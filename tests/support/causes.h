#pragma once

// The platform's description of a few causes, as the program's error texts
// quote them: strerror() on POSIX, FormatMessage() on Windows (and Wine's
// words under Wine).

#include <string>

namespace hostedby::testing {

enum class Cause {
    noSuchFile,
    noSuchPath,
    notEmpty,
    accessDenied,
    fileExists,
    readOnlyHandle,  // a write through a handle opened for reading
    connectionRefused,
    connectionReset,
};

// The same as the socket layer writes it, with a small first letter.
std::string socketCauseText(Cause cause);

std::string causeText(Cause cause);

}  // namespace hostedby::testing
