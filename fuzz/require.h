#pragma once

// The one way a fuzz target reports a broken property: it names the target
// and the property on standard error and aborts, so that libFuzzer keeps the
// input and the corpus replay in the test suite fails on it.

#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace hostedby::fuzzing {

// `file` is the calling target's source file, which names the target
// ("fuzz/text_fuzz.cpp": "text_fuzz").
inline void require(bool ok, const char* what, const char* file = __builtin_FILE()) {
    if (ok) return;
    std::string_view target(file);
    if (const auto slash = target.find_last_of("/\\"); slash != std::string_view::npos) target.remove_prefix(slash + 1);
    if (target.ends_with(".cpp")) target.remove_suffix(4);
    std::fprintf(stderr, "%.*s: %s\n", static_cast<int>(target.size()), target.data(), what);
    std::abort();
}

}  // namespace hostedby::fuzzing
