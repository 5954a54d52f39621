// The file layer on POSIX systems.

#ifndef _WIN32

#include "common/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace hostedby::files {

namespace {

Error osError(std::string_view operation, std::string_view path, int err) {
    return Error(fmt::format("{} {}: {}", operation, path, std::strerror(err)));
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

Result<Handle> createForAppend(const std::string& path) {
    // The file was removed just before: a file, a hard link or a symbolic
    // link that appears in its place meanwhile would send the run's lines
    // into a file someone else chose. O_EXCL refuses all of them (and never
    // follows a link); O_NOFOLLOW stays as a second guard.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0644);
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

std::optional<std::uint64_t> sizeOf(Handle handle) noexcept {
    struct stat st{};
    if (::fstat(static_cast<int>(handle.value), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return static_cast<std::uint64_t>(st.st_size);
}

Status write(Handle handle, std::string_view path, std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = ::write(static_cast<int>(handle.value), data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(osError("write", path, errno));
        }
        if (n == 0) return fail(fmt::format("write {}: nothing written", path));
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

Result<std::size_t> read(Handle handle, const std::string& path, char* buffer, std::size_t size) {
    for (;;) {
        const ssize_t n = ::read(static_cast<int>(handle.value), buffer, size);
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno != EINTR) return fail(osError("read", path, errno));
    }
}

std::vector<std::string> commandLine(int argc, char** argv) { return std::vector<std::string>(argv, argv + argc); }

void initStandardStreams() {
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        // The descriptors below this one are open by now, so the lowest free
        // one, which open() takes, is this one.
        const int opened = ::open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
        if (opened >= 0 && opened != fd) {
            ::dup2(opened, fd);
            ::close(opened);
        }
    }
}

}  // namespace hostedby::files

#endif  // !_WIN32
