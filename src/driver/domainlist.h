#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace hostedby {

// The names of the domain list file, one per line, in file order. A line
// ends at a line feed; one carriage return right before it is dropped; empty
// lines are skipped; nothing else is touched. The file is read through a
// window of 4,096 bytes that doubles up to 65,536, never whole.
//
// Errors: "can't open a file '%s': %v"; "can't read a file '%s': %v" when a
// read fails; "can't read a file '%s': line %d is longer than 65535 bytes".
// Stopping quietly at either would let a run look complete that checked only
// part of the list.
Result<std::vector<std::string>> readList(const std::string& filename);

// Reads up to `size` bytes into `buffer`; 0 at the end of the input.
using ReadSome = std::function<Result<std::size_t>(char* buffer, std::size_t size)>;

// The same rules over any input; `filename` only names it in error texts.
// readList reads the file through this, and so does the fuzz target, from
// memory in pieces of any size.
Result<std::vector<std::string>> readNames(const ReadSome& readSome, std::string_view filename);

inline constexpr std::size_t maxLineLength = 65535;

}  // namespace hostedby
