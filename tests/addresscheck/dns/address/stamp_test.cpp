// DNS stamps: decoding, what each stamp makes of the resolver address, and
// the kinds that are refused, with their texts.

#include "addresscheck/dns/address/stamp.h"

#include <fstream>
#include <stdexcept>

#include <gtest/gtest.h>

#include "addresscheck/dns/lookup.h"
#include "addresscheck/dns/address/address.h"
#include "support/stamps.h"

namespace hostedby {
namespace {

using testing::base64url;
using testing::lp;
// Eight bytes, 0x07 and then seven zeros: the properties field that every case's bytes carry after
// the protocol byte, and that must decode to the 7 that S puts in each expected stamp.
const std::string props = std::string("\x07\0\0\0\0\0\0\0", 8);
// Raw 32-byte hashes as they appear in a stamp's bytes; hashA must decode to hash('\xaa') and
// hashB to hash('\xbb').
const std::string hashA(32, '\xaa');
const std::string hashB(32, '\xbb');

// Builds the hash the decoder should give for a run of 32 equal bytes; the cast keeps '\xaa' as
// 0xaa rather than a negative char.
stamp::CertHash hash(char c) {
    stamp::CertHash h{};
    h.fill(static_cast<std::uint8_t>(c));
    return h;
}

// Builds the stamp that stamp::decode must return. Only the protocol, address and given fields
// vary, and properties is always 7, so the bytes of every valid case must start with the protocol
// byte followed by props.
stamp::Stamp S(stamp::Protocol protocol, std::string addr, std::vector<stamp::CertHash> hashes = {},
               std::string hostname = "", std::string path = "", std::vector<std::string> bootstrap = {}) {
    stamp::Stamp s;
    s.protocol = protocol;
    s.properties = 7;
    s.addr = std::move(addr);
    s.hashes = std::move(hashes);
    s.hostname = std::move(hostname);
    s.path = std::move(path);
    s.bootstrap = std::move(bootstrap);
    return s;
}

// One stamp that must be accepted: its raw bytes, the stamp they decode to, and the kind, host,
// port, fixed address and path that upstream::parse must make of it.
struct Valid {
    std::string label;
    std::string bytes;
    stamp::Stamp expected;
    upstream::Kind kind;
    std::string host;
    std::string port;
    std::string fixed;  // "" for none
    std::string path;
};

// gtest prints a parameter with this on failure; printing only the label keeps raw binary bytes
// out of the output.
void PrintTo(const Valid& c, std::ostream* os) { *os << c.label; }

class StampValidTest : public ::testing::TestWithParam<Valid> {};

// Each case goes through both layers: the raw decoding, and the resolver address built from it.
// The text is built from the bytes, so no case needs a hand-encoded stamp.
TEST_P(StampValidTest, DecodesAndNamesItsServer) {
    const Valid& c = GetParam();
    const std::string text = "sdns://" + base64url(c.bytes);
    auto decoded = stamp::decode(text);
    // ASSERT stops the case before a failed result is dereferenced; the streamed message is built
    // only when the assertion fails.
    ASSERT_TRUE(decoded) << decoded.error().message();
    EXPECT_EQ(*decoded, c.expected);

    auto address = upstream::parse(text);
    ASSERT_TRUE(address) << address.error().message();
    EXPECT_EQ(address->kind, c.kind);
    EXPECT_EQ(address->host, c.host);
    EXPECT_EQ(address->port, c.port);
    // An absent fixed address maps to "", so it can be compared with Valid::fixed.
    EXPECT_EQ(address->fixedAddress ? address->fixedAddress->text() : "", c.fixed);
    EXPECT_EQ(address->rawPath, c.path);
    // The parsed address must carry the decoded hashes, in the same order.
    EXPECT_EQ(address->certHashes, c.expected.hashes);
    // Messages show the stamp as written.
    EXPECT_EQ(address->shown(), text);
}

using K = upstream::Kind;
using P = stamp::Protocol;
INSTANTIATE_TEST_SUITE_P(
    Stamps, StampValidTest,
    ::testing::Values(
        Valid{"plain", std::string(1, '\0') + props + lp("198.51.100.53"), S(P::plain, "198.51.100.53"), K::udp,
              "198.51.100.53", "53", "198.51.100.53", ""},
        Valid{"plain_ipv6_port", std::string(1, '\0') + props + lp("[2001:db8::53]:5353"),
              S(P::plain, "[2001:db8::53]:5353"), K::udp, "2001:db8::53", "5353", "2001:db8::53", ""},
        // Without brackets, an IPv6 address has no port (not ":1").
        Valid{"plain_ipv6_unbracketed", std::string(1, '\0') + props + lp("::1"), S(P::plain, "::1"), K::udp, "::1",
              "53", "::1", ""},
        Valid{"doh_no_hashes", "\x02" + props + lp("198.51.100.1") + '\0' + lp("dns.example") + lp("/dns-query"),
              S(P::doh, "198.51.100.1", {}, "dns.example", "/dns-query"), K::https, "dns.example", "443",
              "198.51.100.1", "/dns-query"},
        // Two hashes (the first with the high bit), the host name's port,
        // and bootstrap addresses, which are kept but not used.
        Valid{"doh_two_hashes_bootstrap",
              "\x02" + props + lp("") + std::string(1, '\xa0') + hashA + std::string(1, '\x20') + hashB +
                  lp("dns.example:8443") + lp("/q") + std::string(1, '\x8b') + "203.0.113.1" + lp("203.0.113.2"),
              S(P::doh, "", {hash('\xaa'), hash('\xbb')}, "dns.example:8443", "/q", {"203.0.113.1", "203.0.113.2"}),
              K::https, "dns.example", "8443", "", "/q"},
        // The address's port wins over the host name's.
        Valid{"dot_port_from_address", "\x03" + props + lp("198.51.100.2:8853") + '\0' + lp("dot.example:853"),
              S(P::dot, "198.51.100.2:8853", {}, "dot.example:853"), K::tls, "dot.example", "8853", "198.51.100.2",
              ""},
        // A port alone: the host name is resolved.
        Valid{"dot_port_alone", "\x03" + props + lp(":8853") + std::string(1, '\x20') + hashA + lp("dot.example"),
              S(P::dot, ":8853", {hash('\xaa')}, "dot.example"), K::tls, "dot.example", "8853", "", ""},
        // No host name: the address is the server name too.
        Valid{"dot_address_alone", "\x03" + props + lp("[2001:db8::853]") + '\0' + lp(""),
              S(P::dot, "[2001:db8::853]"), K::tls, "2001:db8::853", "853", "2001:db8::853", ""},
        // DNS over QUIC, laid out as DNS over TLS: its hashes, its host
        // name, its address's port, UDP port 853 by default.
        Valid{"doq", "\x04" + props + lp("198.51.100.3:8853") + std::string(1, '\x20') + hashA + lp("doq.example"),
              S(P::doq, "198.51.100.3:8853", {hash('\xaa')}, "doq.example"), K::quic, "doq.example", "8853",
              "198.51.100.3", ""},
        Valid{"doq_host_name_alone", "\x04" + props + lp("") + '\0' + lp("doq.example"),
              S(P::doq, "", {}, "doq.example"), K::quic, "doq.example", "853", "", ""}),
    [](const auto& info) { return info.param.label; });

// One address that must be refused, with the exact text that must come back.
struct Invalid {
    std::string label;
    std::string text;  // the whole address; "~" stands for "sdns://" + base64url(bytes)
    std::string bytes;
    std::string error;  // "{}" is the address
};

void PrintTo(const Invalid& c, std::ostream* os) { *os << c.label; }

class StampInvalidTest : public ::testing::TestWithParam<Invalid> {};

// Checks the refusal twice, at parse time and at client creation, so that neither path words the
// error differently.
TEST_P(StampInvalidTest, FailsWithAClearText) {
    const Invalid& c = GetParam();
    // Only cases whose text is "~" use bytes; for the others, bytes is empty and the text is used
    // as written.
    const std::string text = c.text == "~" ? "sdns://" + base64url(c.bytes) : c.text;
    std::string expected = c.error;
    // Only the first "{}" is filled in; each error text in this table has at most one.
    if (const auto at = expected.find("{}"); at != std::string::npos) expected.replace(at, 2, text);
    auto parsed = upstream::parse(text);
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error().message(), expected);
    // The same text comes back when a client is made for the address.
    auto client = createResolverClient(text, DohClientSettings{});
    // Client creation must fail with the parser's words unchanged, not with a wrapped or reworded
    // message.
    ASSERT_FALSE(client);
    EXPECT_EQ(client.error().message(), expected);
}

INSTANTIATE_TEST_SUITE_P(
    Stamps, StampInvalidTest,
    ::testing::Values(
        Invalid{"bad_character", "sdns://AAA*AAAA", "", R"(invalid stamp {}: bad base64url: "*" at offset 3)"},
        Invalid{"padding", "sdns://AAAAAAAAAAAACTEyNy4wLjAuMQ==", "", R"(invalid stamp {}: bad base64url: "=" at offset 26)"},
        Invalid{"bad_length", "sdns://AAAAA", "", "invalid stamp {}: bad base64url: a length of 5 characters"},
        Invalid{"empty", "sdns://", "", "invalid stamp {}: empty stamp"},
        Invalid{"short_properties", "~", std::string("\0\0\0", 3), "invalid stamp {}: properties past the end"},
        Invalid{"address_past_the_end", "~", std::string(1, '\0') + props + "\x19" + "127.0.0.1",
                "invalid stamp {}: address past the end"},
        Invalid{"hashes_past_the_end", "~", "\x03" + props + lp("") + std::string(1, '\xa0') + hashA,
                "invalid stamp {}: hashes past the end"},
        Invalid{"no_path", "~", "\x02" + props + lp("") + '\0' + lp("dns.example"), "invalid stamp {}: path past the end"},
        Invalid{"left_over", "~", std::string(1, '\0') + props + lp("127.0.0.1") + "xy",
                "invalid stamp {}: 2 bytes left over"},
        Invalid{"short_hash", "~", "\x03" + props + lp("") + lp("123") + lp("dns.example"),
                "invalid stamp {}: a hash of 3 bytes, not 32"},
        Invalid{"unknown_protocol", "~", "\x06" + props, "invalid stamp {}: unknown protocol 0x06"},
        Invalid{"nothing_to_reach", "~", "\x03" + props + lp(":853") + '\0' + lp(""),
                "invalid stamp {}: it names neither an address nor a host name"},
        Invalid{"plain_without_address", "~", std::string(1, '\0') + props + lp(""),
                "invalid stamp {}: it names neither an address nor a host name"},
        Invalid{"address_is_a_name", "~", "\x03" + props + lp("dns.example") + '\0' + lp("dns.example"),
                "invalid stamp {}: invalid address dns.example: not an IP address"},
        Invalid{"bad_host_name", "~", "\x03" + props + lp("") + '\0' + lp("a..b"),
                "invalid stamp {}: invalid address a..b: empty label in domain name"},
        Invalid{"bad_port", "~", "\x03" + props + lp("127.0.0.1:99999") + '\0' + lp(""),
                "invalid stamp {}: invalid port 99999: value out of range"},
        // Kinds that are not served are named; what follows is not read.
        Invalid{"dnscrypt", "~", "\x01" + props, "stamps of kind DNSCrypt (0x01) are not built into this program"},
        Invalid{"doq_address_is_a_name", "~", "\x04" + props + lp("dns.example") + '\0' + lp("dns.example"),
                "invalid stamp {}: invalid address dns.example: not an IP address"},
        Invalid{"odoh_target", "~", "\x05", "stamps of kind Oblivious DoH target (0x05) are not built into this program"},
        Invalid{"dnscrypt_relay", "~", "\x81", "stamps of kind DNSCrypt relay (0x81) are not built into this program"},
        Invalid{"odoh_relay", "~", "\x85", "stamps of kind Oblivious DoH relay (0x85) are not built into this program"}),
    [](const auto& info) { return info.param.label; });

// The table of resolver addresses that the check at configure time is held
// against too (tests/addresscheck/dns/resolver_table.cmake): one verdict and one text for
// both.
struct TableRow {
    // The file's own 1-based line number, used in the test's name and by PrintTo, so that a
    // failing row points at its line in resolvers.txt.
    int line = 0;
    std::string address;
    std::string expected;  // "served" or the exact text
};

void PrintTo(const TableRow& row, std::ostream* os) { *os << "line " << row.line << ": " << row.address; }

// Throws rather than returning fewer rows, so that a missing file, or a line without a tab, cannot
// pass as a table with nothing to check.
std::vector<TableRow> resolverTable() {
    const std::string path = std::string(HOSTEDBY_TEST_DIR) + "/addresscheck/dns/resolvers.txt";
    // Binary mode does no newline translation, so a carriage return at a line's end stays part of
    // the expected text.
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot open " + path);
    std::vector<TableRow> rows;
    std::string line;
    // The number counts every line, including skipped ones, so that it matches the line's place in
    // the file.
    for (int number = 1; std::getline(in, line); ++number) {
        if (line.empty() || line[0] == '#') continue;
        // Only the first tab splits the line; any later tab stays in the expected text.
        const auto tab = line.find('\t');
        if (tab == std::string::npos) throw std::runtime_error(path + ": no tab in line " + std::to_string(number));
        TableRow row{number, line.substr(0, tab), line.substr(tab + 1)};
        // Every "{}" is replaced. The search resumes after the inserted address, so an address
        // that itself contains "{}" is not expanded again, which would otherwise loop forever.
        for (auto at = row.expected.find("{}"); at != std::string::npos; at = row.expected.find("{}", at)) {
            row.expected.replace(at, 2, row.address);
            at += row.address.size();
        }
        rows.push_back(std::move(row));
    }
    return rows;
}

class ResolverTableTest : public ::testing::TestWithParam<TableRow> {};

TEST_P(ResolverTableTest, ServedOrRefusedWithItsText) {
    const TableRow& row = GetParam();
    auto client = createResolverClient(row.address, DohClientSettings{});
    // "served" stands for any client that was made; a refusal is compared by its full message.
    EXPECT_EQ(client ? std::string("served") : client.error().message(), row.expected);
}

// Tests are named after the line number because gtest names allow only letters, digits and
// underscores, which addresses do not keep to.
INSTANTIATE_TEST_SUITE_P(Table, ResolverTableTest, ::testing::ValuesIn(resolverTable()),
                         [](const auto& info) { return "line" + std::to_string(info.param.line); });

// Every kind the parser knows makes a client, HTTP/3 included; a scheme of
// none is refused.
TEST(ResolverKinds, EveryKindMakesAClient) {
    // h2 is refused with its scheme named, while h3 in the list below must be served.
    auto refused = createResolverClient("h2://dns.example/dns-query", DohClientSettings{});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "unsupported url scheme: h2");
    // Covers each scheme the parser knows, a bare address with no scheme, and one DoH and one DoQ
    // stamp.
    for (const std::string address : {"https://127.0.0.1/tavri", "tls://127.0.0.1", "quic://127.0.0.1",
                                      "h3://dns.example/dns-query", "h3://[::1]:8443", "tcp://127.0.0.1",
                                      "udp://[::1]", "127.0.0.1", "sdns://AgcAAAAAAAAAAAAHOS45LjkuOQovZG5zLXF1ZXJ5",
                                      "sdns://BAcAAAAAAAAAAAAJbG9jYWxob3N0"}) {
        auto client = createResolverClient(address, DohClientSettings{});
        // The address and error are streamed only when the expectation fails, so error() is never
        // read for a client that was made.
        EXPECT_TRUE(client) << address << ": " << client.error().message();
    }
}

}  // namespace
}  // namespace hostedby
