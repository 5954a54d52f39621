#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace hostedby {

// The names of a list, held compactly: one buffer of the names, each ended
// by a line feed (a byte no name holds), and where every 64th name starts.
// A list costs no more than its file's size, plus 8 bytes for 64 names; a
// name is found from the nearest recorded start, at most 63 names on.
class NameList {
public:
    NameList() = default;
    explicit NameList(const std::vector<std::string>& names);

    // False when the list holds `maxNames` names already. A name never
    // holds a line feed.
    [[nodiscard]] bool add(std::string_view name);
    // A line of the file that gave no name (an empty one): it still counts
    // for the line numbers of the names after it.
    void skipLine() noexcept { ++_skipped; }
    void reserveBytes(std::size_t bytes) { _bytes.reserve(bytes); }

    std::size_t size() const noexcept { return _count; }
    bool empty() const noexcept { return _count == 0; }
    std::string_view operator[](std::size_t i) const noexcept;
    std::vector<std::string> toVector() const;
    // The line of the file, counted from 1, that holds name `i`: where a run
    // that stopped early tells the user to go on.
    std::uint64_t lineOf(std::size_t i) const noexcept;

    friend bool operator==(const NameList& list, const std::vector<std::string>& names) {
        return list.toVector() == names;
    }

    // Places in the list are kept in four bytes elsewhere (the found names).
    static constexpr std::size_t maxNames = UINT32_MAX;

private:
    static constexpr std::size_t stride = 64;
    std::string _bytes;
    std::vector<std::uint64_t> _starts;
    std::size_t _count = 0;
    // Skipped lines are kept only where they occur: for each name that
    // follows one or more of them, its place and how many were skipped
    // before it in all. A list without empty lines costs nothing here.
    struct Skips {
        std::uint64_t name;
        std::uint64_t before;
    };
    std::vector<Skips> _skips;
    std::uint64_t _skipped = 0;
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
