#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace hostedby {

// The names of a list, held compactly: their bytes one after another in one
// buffer and where each one ends, so that a list costs about the size of its
// file plus four bytes a name, not a string object a name. The ends grow by
// small blocks, never doubling and copying.
class NameList {
public:
    NameList() = default;
    explicit NameList(const std::vector<std::string>& names);

    // False when the names together would pass 4 GiB.
    [[nodiscard]] bool add(std::string_view name);
    void reserveBytes(std::size_t bytes) { _bytes.reserve(bytes); }

    std::size_t size() const noexcept { return _ends.size(); }
    bool empty() const noexcept { return _ends.empty(); }
    std::string_view operator[](std::size_t i) const noexcept {
        const std::size_t begin = i == 0 ? 0 : _ends[i - 1];
        return std::string_view(_bytes).substr(begin, _ends[i] - begin);
    }
    std::vector<std::string> toVector() const;

    friend bool operator==(const NameList& list, const std::vector<std::string>& names) {
        return list.toVector() == names;
    }

private:
    std::string _bytes;
    std::deque<std::uint32_t> _ends;
};

// The names of the domain list file, one per line, in file order. A line
// ends at a line feed; one carriage return right before it is dropped; empty
// lines are skipped; nothing else is touched. The file is read through a
// window of 4,096 bytes that doubles up to 65,536, never whole.
//
// Errors: "can't open a file '%s': %v"; "can't read a file '%s': %v" when a
// read fails; "can't read a file '%s': line %d is longer than 65535 bytes".
// Stopping quietly at either would let a run look complete that checked only
// part of the list.
Result<NameList> readList(const std::string& filename);

// Reads up to `size` bytes into `buffer`; 0 at the end of the input.
using ReadSome = std::function<Result<std::size_t>(char* buffer, std::size_t size)>;

// The same rules over any input; `filename` only names it in error texts.
// readList reads the file through this, and so does the fuzz target, from
// memory in pieces of any size.
// `sizeHint`, when known, is the input's size: the list's buffer is made that
// large at once instead of growing by copies.
Result<NameList> readNames(const ReadSome& readSome, std::string_view filename, std::size_t sizeHint = 0);

inline constexpr std::size_t maxLineLength = 65535;

}  // namespace hostedby
