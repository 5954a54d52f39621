// The names of the error codes that QUIC, HTTP/3 and DoQ define, as the texts of a closed connection or a reset
// stream give them: each table's first and last code, and the codes on either side of each table, which it
// does not name (a server may send any code).

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "addresscheck/dns/clients/doq.h"
#include "addresscheck/dns/transport/http3/exchange.h"
#include "addresscheck/dns/transport/quic/errors.h"

namespace hostedby {
namespace {

struct Named {
    const char* table;
    std::uint64_t code;
    std::string_view name;  // empty: not named
};

void PrintTo(const Named& n, std::ostream* os) { *os << n.table << " " << n.code; }

class ErrorNames : public ::testing::TestWithParam<Named> {};

TEST_P(ErrorNames, NameTheCodesOfTheirTableAndNoOther) {
    const Named& n = GetParam();
    const std::string table = n.table;
    std::string_view got;
    if (table == "quic") got = quic::transportErrorName(n.code);
    if (table == "h3") got = h3::errorName(n.code);
    if (table == "doq") got = doq::errorName(n.code);
    EXPECT_EQ(got, n.name);
}

INSTANTIATE_TEST_SUITE_P(
    Codes, ErrorNames,
    ::testing::Values(Named{"quic", 0x0, "NO_ERROR"}, Named{"quic", 0xc, "APPLICATION_ERROR"},
                      Named{"quic", 0x10, "NO_VIABLE_PATH"}, Named{"quic", 0x11, "unknown"},
                      Named{"quic", UINT64_MAX, "unknown"}, Named{"h3", 0xff, ""}, Named{"h3", 0x100, "H3_NO_ERROR"},
                      Named{"h3", 0x110, "H3_VERSION_FALLBACK"}, Named{"h3", 0x111, ""}, Named{"h3", 0x1ff, ""},
                      Named{"h3", 0x200, "QPACK_DECOMPRESSION_FAILED"}, Named{"h3", 0x202, "QPACK_DECODER_STREAM_ERROR"},
                      Named{"h3", 0x203, ""}, Named{"h3", UINT64_MAX, ""}, Named{"doq", 0x0, "DOQ_NO_ERROR"},
                      Named{"doq", 0x5, "DOQ_UNSPECIFIED_ERROR"}, Named{"doq", 0x6, ""}),
    [](const auto& info) { return std::string(info.param.table) + "_" + std::to_string(info.index); });

}  // namespace
}  // namespace hostedby
