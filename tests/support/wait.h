#pragma once

// Waiting in a test for something another thread does: a check that never
// comes true fails the test within its limit rather than hanging it.

#include <chrono>
#include <functional>
#include <thread>

namespace hostedby::testing {

// Looks at `done` every millisecond, for up to `limit`; false when it never
// came true.
inline bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

}  // namespace hostedby::testing
