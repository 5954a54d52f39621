#include "driver/domainlist.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>

#include <fmt/format.h>

#include "common/files.h"

namespace hostedby {

namespace {

constexpr std::size_t firstWindow = 4096;
constexpr std::size_t lastWindow = maxLineLength + 1;  // a longest line and its line feed

// False when the list cannot hold the line.
bool takeLine(NameList& names, const char* begin, std::size_t length) {
    if (length > 0 && begin[length - 1] == '\r') --length;
    if (length == 0) {
        names.skipLine();
        return true;
    }
    return names.add(std::string_view(begin, length));
}

struct CloseOnExit {
    files::Handle handle;
    ~CloseOnExit() { files::close(handle); }
};

}  // namespace

NameList::NameList(const std::vector<std::string>& names) {
    for (const auto& name : names) (void)add(name);
}

bool NameList::add(std::string_view name) {
    if (_count == maxNames) return false;
    if (_skipped != (_skips.empty() ? 0 : _skips.back().before)) _skips.push_back(Skips{_count, _skipped});
    if (_count % stride == 0) _starts.push_back(_bytes.size());
    _bytes.append(name);
    _bytes.push_back('\n');
    ++_count;
    return true;
}

std::string_view NameList::operator[](std::size_t i) const noexcept {
    const char* const data = _bytes.data();
    const char* const last = data + _bytes.size();
    const char* begin = data + _starts[i / stride];
    for (std::size_t skip = i % stride; skip > 0; --skip) {
        begin = static_cast<const char*>(std::memchr(begin, '\n', static_cast<std::size_t>(last - begin))) + 1;
    }
    const char* end = static_cast<const char*>(std::memchr(begin, '\n', static_cast<std::size_t>(last - begin)));
    return std::string_view(begin, static_cast<std::size_t>(end - begin));
}

std::uint64_t NameList::lineOf(std::size_t i) const noexcept {
    // The last record at or before name i holds the lines skipped before it.
    const auto after = std::upper_bound(_skips.begin(), _skips.end(), std::uint64_t{i},
                                        [](std::uint64_t name, const Skips& s) { return name < s.name; });
    const std::uint64_t skipped = after == _skips.begin() ? 0 : std::prev(after)->before;
    return std::uint64_t{i} + 1 + skipped;
}

std::vector<std::string> NameList::toVector() const {
    std::vector<std::string> out;
    out.reserve(size());
    for (std::size_t i = 0; i < size(); ++i) out.emplace_back((*this)[i]);
    return out;
}

Result<NameList> readList(const std::string& filename) {
    auto opened = files::openForReading(filename);
    if (!opened) {
        return fail(Error(fmt::format("can't open a file '{}': {}", filename, opened.error().message()),
                          std::move(opened.error())));
    }
    CloseOnExit closer{*opened};
    return readNames([&](char* buffer, std::size_t size) { return files::read(*opened, filename, buffer, size); },
                     filename, files::sizeOf(*opened).value_or(0));
}

Result<NameList> readNames(const ReadSome& readSome, std::string_view filename, std::size_t sizeHint) {
    NameList names;
    // The names and their line ends take at most the file's size and one
    // line feed for a last line without one. A wrong hint costs only memory
    // or copies.
    names.reserveBytes(std::min<std::size_t>(sizeHint, UINT32_MAX - 1) + 1);
    std::size_t window = firstWindow;
    auto buffer = std::make_unique<char[]>(window);
    std::size_t begin = 0;  // start of the current line in the buffer
    std::size_t end = 0;    // end of the bytes read so far
    std::size_t scanned = 0;  // bytes from `begin` already known to hold no line feed
    long long lineNumber = 1;

    auto tooLarge = [&] {
        return fail(fmt::format("can't read a file '{}': it holds more than {} names", filename,
                                std::uint64_t{NameList::maxNames}));
    };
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
            if (!takeLine(names, buffer.get() + begin, length)) return tooLarge();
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
    if (!takeLine(names, buffer.get() + begin, end - begin)) return tooLarge();
    return names;
}

}  // namespace hostedby
