#include "common/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include <fmt/format.h>

namespace hostedby::files {

namespace {

Error osError(std::string_view operation, std::string_view path, int err) {
    return Error(fmt::format("{} {}: {}", operation, path, std::strerror(err)));
}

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

Handle standardOutput() { return Handle{STDOUT_FILENO}; }
Handle standardError() { return Handle{STDERR_FILENO}; }

bool exists(const std::string& path) {
    struct stat st{};
    return ::lstat(path.c_str(), &st) == 0;
}

bool definitelyMissing(const std::string& path) {
    struct stat st{};
    return ::stat(path.c_str(), &st) != 0 && errno == ENOENT;
}

Status remove(const std::string& path) {
    // A read-only file goes like any other here; on Windows its read-only
    // attribute would have to be cleared first.
    if (::unlink(path.c_str()) == 0) return {};
    const int unlinkErr = errno;
    if (::rmdir(path.c_str()) == 0) return {};
    const int rmdirErr = errno;
    // Report the cause that fits what is there: rmdir's for a directory.
    return fail(osError("remove", path, rmdirErr == ENOTDIR ? unlinkErr : rmdirErr));
}

Status makeDirectory(const std::string& path) {
    if (::mkdir(path.c_str(), 0755) == 0) return {};
    return fail(osError("mkdir", path, errno));
}

Result<Handle> openForAppend(const std::string& path) {
    // The file was removed just before: a symbolic link that appears in its
    // place meanwhile would send the run's lines into whatever file it names.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) return fail(osError("open", path, errno));
    return Handle{fd};
}

Result<Handle> openForReading(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail(osError("open", path, errno));
    return Handle{fd};
}

void close(Handle handle) noexcept {
    if (handle.valid()) ::close(static_cast<int>(handle.value));
}

bool write(Handle handle, std::string_view data) noexcept {
    while (!data.empty()) {
        const ssize_t n = ::write(static_cast<int>(handle.value), data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (n == 0) return false;
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

Result<std::size_t> read(Handle handle, const std::string& path, char* buffer, std::size_t size) {
    for (;;) {
        const ssize_t n = ::read(static_cast<int>(handle.value), buffer, size);
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno != EINTR) return fail(osError("read", path, errno));
    }
}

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
