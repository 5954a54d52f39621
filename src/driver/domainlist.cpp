#include "driver/domainlist.h"

#include <cstring>
#include <memory>

#include <fmt/format.h>

#include "common/files.h"

namespace hostedby {

namespace {

constexpr std::size_t firstWindow = 4096;
constexpr std::size_t lastWindow = maxLineLength + 1;  // a longest line and its line feed

void takeLine(std::vector<std::string>& names, const char* begin, std::size_t length) {
    if (length > 0 && begin[length - 1] == '\r') --length;
    if (length > 0) names.emplace_back(begin, length);
}

struct CloseOnExit {
    files::Handle handle;
    ~CloseOnExit() { files::close(handle); }
};

}  // namespace

Result<std::vector<std::string>> readList(const std::string& filename) {
    auto opened = files::openForReading(filename);
    if (!opened) {
        return fail(Error(fmt::format("can't open a file '{}': {}", filename, opened.error().message()),
                          std::move(opened.error())));
    }
    CloseOnExit closer{*opened};
    return readNames([&](char* buffer, std::size_t size) { return files::read(*opened, filename, buffer, size); },
                     filename);
}

Result<std::vector<std::string>> readNames(const ReadSome& readSome, std::string_view filename) {
    std::vector<std::string> names;
    std::size_t window = firstWindow;
    auto buffer = std::make_unique<char[]>(window);
    std::size_t begin = 0;  // start of the current line in the buffer
    std::size_t end = 0;    // end of the bytes read so far
    std::size_t scanned = 0;  // bytes from `begin` already known to hold no line feed
    long long lineNumber = 1;

    auto tooLong = [&] {
        return fail(fmt::format("can't read a file '{}': line {} is longer than {} bytes", filename, lineNumber,
                                maxLineLength));
    };

    for (;;) {
        // Hand out every complete line in the buffer.
        while (true) {
            const char* from = buffer.get() + begin + scanned;
            const void* lf = std::memchr(from, '\n', end - begin - scanned);
            if (lf == nullptr) {
                scanned = end - begin;
                break;
            }
            const std::size_t length = static_cast<std::size_t>(static_cast<const char*>(lf) - (buffer.get() + begin));
            if (length > maxLineLength) return tooLong();
            takeLine(names, buffer.get() + begin, length);
            begin += length + 1;
            scanned = 0;
            ++lineNumber;
        }
        if (scanned > maxLineLength) return tooLong();

        // Make room: move the partial line to the front, and when it fills
        // the whole window, double the window.
        if (begin > 0) {
            std::memmove(buffer.get(), buffer.get() + begin, end - begin);
            end -= begin;
            begin = 0;
        }
        if (end == window) {
            const std::size_t bigger = std::min(window * 2, lastWindow);
            auto grown = std::make_unique<char[]>(bigger);
            std::memcpy(grown.get(), buffer.get(), end);
            buffer = std::move(grown);
            window = bigger;
        }

        auto n = readSome(buffer.get() + end, window - end);
        if (!n) {
            return fail(Error(fmt::format("can't read a file '{}': {}", filename, n.error().message()),
                              std::move(n.error())));
        }
        if (*n == 0) break;
        end += *n;
    }
    // Bytes after the last line feed form a final line.
    if (end - begin > maxLineLength) return tooLong();
    takeLine(names, buffer.get() + begin, end - begin);
    return names;
}

}  // namespace hostedby
