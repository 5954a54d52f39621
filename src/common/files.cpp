// The parts of the file layer that are the same on every platform: path
// rules. The OS calls are in files_posix.cpp and files_windows.cpp.

#include "common/files.h"

#include <vector>

namespace hostedby::files {

namespace {

bool isSeparator(char c) { return c == '/' || c == '\\'; }

#ifdef _WIN32
constexpr char nativeSeparator = '\\';
#else
constexpr char nativeSeparator = '/';
#endif

// Lexical clean-up: repeated separators, "." elements and ".." after a
// real element go away, as the shortest path naming the same place.
std::string cleanPath(std::string_view path) {
    std::string volume;
    if (path.size() >= 2 && path[1] == ':' &&
        ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z'))) {
        volume = std::string(path.substr(0, 2));
        path.remove_prefix(2);
    }
    const bool rooted = !path.empty() && isSeparator(path[0]);
    std::vector<std::string_view> parts;
    std::size_t i = 0;
    while (i < path.size()) {
        while (i < path.size() && isSeparator(path[i])) ++i;
        std::size_t j = i;
        while (j < path.size() && !isSeparator(path[j])) ++j;
        std::string_view part = path.substr(i, j - i);
        i = j;
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            if (!parts.empty() && parts.back() != "..") {
                parts.pop_back();
            } else if (!rooted) {
                parts.push_back(part);
            }
            continue;
        }
        parts.push_back(part);
    }
    std::string out = volume;
    if (rooted) out.push_back(nativeSeparator);
    for (std::size_t k = 0; k < parts.size(); ++k) {
        if (k > 0) out.push_back(nativeSeparator);
        out.append(parts[k]);
    }
    if (out.empty() || out == volume) out.append(".");
    return out;
}

}  // namespace

std::string directoryPart(std::string_view path) {
    std::size_t cut = std::string_view::npos;
    for (std::size_t i = path.size(); i > 0; --i) {
        if (isSeparator(path[i - 1])) {
            cut = i - 1;
            break;
        }
    }
    std::size_t volume = 0;
    if (path.size() >= 2 && path[1] == ':') volume = 2;
    if (cut == std::string_view::npos) return cleanPath(path.substr(0, volume));
    return cleanPath(path.substr(0, cut + 1));
}

}  // namespace hostedby::files
