// Drives the domain list reader with arbitrary file contents, handed out in
// pieces of varying size, and checks its result against a plain reading of
// the rules: lines end at line feeds, one carriage return before the line
// feed goes, empty lines are skipped, and a line over 65,535 bytes ends the
// reading with an error that names its line.
//
// The first input byte seeds the sizes of the pieces; the rest is the file.

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "driver/domainlist.h"
#include "require.h"

namespace {

using namespace hostedby;

using fuzzing::require;

struct Expected {
    std::vector<std::string> names;
    long long tooLongLine = 0;  // 0: none
};

Expected plainReading(std::string_view file) {
    Expected out;
    long long number = 0;
    while (!file.empty()) {
        ++number;
        const auto lf = file.find('\n');
        std::string_view line = file.substr(0, lf);
        file.remove_prefix(lf == std::string_view::npos ? file.size() : lf + 1);
        if (line.size() > maxLineLength) {
            out.tooLongLine = number;
            return out;
        }
        if (line.ends_with('\r')) line.remove_suffix(1);
        if (!line.empty()) out.names.emplace_back(line);
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    std::uint32_t seed = data[0] * 2654435761u + 1;
    const std::string_view file(reinterpret_cast<const char*>(data + 1), size - 1);

    std::size_t at = 0;
    auto readSome = [&](char* buffer, std::size_t room) -> Result<std::size_t> {
        // Pieces from 1 byte to the whole room, as a pipe or a slow disk
        // might hand them out.
        seed = seed * 1103515245u + 12345u;
        const std::size_t piece = std::min<std::size_t>({room, file.size() - at, 1 + (seed >> 8) % 9000});
        std::copy_n(file.data() + at, piece, buffer);
        at += piece;
        return piece;
    };
    auto names = readNames(readSome, "fuzz.txt");
    const Expected expected = plainReading(file);
    if (expected.tooLongLine != 0) {
        require(!names, "an over-long line must fail the reading");
        require(names.error().message() ==
                    fmt::format("can't read a file 'fuzz.txt': line {} is longer than 65535 bytes", expected.tooLongLine),
                "the error must name the over-long line");
        return 0;
    }
    require(names.has_value(), "a list without over-long lines must read");
    require(*names == expected.names, "the names must be the lines by the rules");
    require(at == file.size(), "the whole file must be read");
    return 0;
}
