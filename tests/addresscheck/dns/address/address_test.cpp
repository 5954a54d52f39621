#include "addresscheck/dns/address/address.h"

#include <gtest/gtest.h>

#include "support/stamps.h"

namespace hostedby {
namespace {

struct Valid {
    std::string address;
    upstream::Kind kind;
    std::string shown;
    std::string hostPort;
};

void PrintTo(const Valid& c, std::ostream* os) { *os << c.address; }

class UpstreamValidTest : public ::testing::TestWithParam<Valid> {};

TEST_P(UpstreamValidTest, ParsesAndShows) {
    const Valid& c = GetParam();
    auto parsed = upstream::parse(c.address);
    ASSERT_TRUE(parsed) << parsed.error().message();
    EXPECT_EQ(parsed->kind, c.kind);
    EXPECT_EQ(parsed->shown(), c.shown);
    if (!c.hostPort.empty()) {
        EXPECT_EQ(parsed->hostPort(), c.hostPort);
    }
}

using K = upstream::Kind;
INSTANTIATE_TEST_SUITE_P(
    Addresses, UpstreamValidTest,
    ::testing::Values(
        // Port 443 is written out when the address names none.
        Valid{"https://dns.google/tavri", K::https, "https://dns.google:443/tavri", "dns.google:443"},
        Valid{"HTTPS://Dns.Example", K::https, "https://Dns.Example:443", "Dns.Example:443"},
        Valid{"https://127.0.0.1:8443/tavri", K::https, "https://127.0.0.1:8443/tavri", "127.0.0.1:8443"},
        Valid{"https://[::1]/dns-query", K::https, "https://[::1]:443/dns-query", "[::1]:443"},
        // Passwords are never shown; query and fragment are.
        Valid{"https://user:s3cr%40t@127.0.0.1:8443/tavri?x=1#top", K::https,
              "https://user:xxxxx@127.0.0.1:8443/tavri?x=1#top", "127.0.0.1:8443"},
        Valid{"https://user:@h.test/", K::https, "https://user:xxxxx@h.test:443/", "h.test:443"},
        Valid{"https://user@h.test/", K::https, "https://user@h.test:443/", "h.test:443"},
        Valid{"https://a:b:c@h.test/", K::https, "https://a:xxxxx@h.test:443/", "h.test:443"},
        // The other kinds get their own default ports.
        Valid{"tls://1.1.1.1", K::tls, "tls://1.1.1.1:853", "1.1.1.1:853"},
        Valid{"quic://dns.example", K::quic, "quic://dns.example:853", ""},
        Valid{"h3://dns.example/q", K::h3, "h3://dns.example:443/q", ""},
        Valid{"tcp://9.9.9.9:5353", K::tcp, "tcp://9.9.9.9:5353", "9.9.9.9:5353"},
        Valid{"udp://9.9.9.9", K::udp, "udp://9.9.9.9:53", ""},
        Valid{"8.8.8.8:53", K::udp, "udp://8.8.8.8:53", ""},
        Valid{"2001:db8::53", K::udp, "udp://[2001:db8::53]:53", ""},
        Valid{"[2001:db8::53]:5353", K::udp, "udp://[2001:db8::53]:5353", ""},
        // A DoH stamp for 9.9.9.9 comes out as the https address it names.
        Valid{"sdns://AgcAAAAAAAAAAAAHOS45LjkuOQovZG5zLXF1ZXJ5", K::https, "sdns://AgcAAAAAAAAAAAAHOS45LjkuOQovZG5zLXF1ZXJ5", "9.9.9.9:443"}));

TEST(UpstreamTest, DecodesUserInformationForAuthorization) {
    auto parsed = upstream::parse("https://us%20er:p%40ss:word@h.test/");
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->user(), "us er");
    EXPECT_EQ(parsed->password(), "p@ss:word");
}

// The path goes into the request URL with every byte that a URL's path
// cannot hold escaped, so that an address that parses is also one that a
// request can be made to; escapes written in the address stay as they are.
TEST(UpstreamTest, RequestPathIsEscapedAsAUrlRequires) {
    struct Case {
        std::string address;
        std::string path;
    };
    const Case cases[] = {
        {"https://h.test", "/"},
        {"https://h.test/", "/"},
        {"https://h.test/tavri", "/tavri"},
        {"https://h.test/dns query", "/dns%20query"},
        {"https://h.test/dns%20query", "/dns%20query"},
        // An escape that ends the path is one too.
        {"h3://h.test/q%41", "/q%41"},
        {testing::makeStamp(2, "198.51.100.1", {}, "h.test", "/q%41"), "/q%41"},
        {"https://h.test/a/b-c_d.e~f!$&'()*+,;=:@g", "/a/b-c_d.e~f!$&'()*+,;=:@g"},
        {"https://h.test/\"<>\\^`{|}[]", "/%22%3C%3E%5C%5E%60%7B%7C%7D%5B%5D"},
        {"https://h.test/caf\xc3\xa9", "/caf%C3%A9"},
        {"https://h.test/q?x=1 2#f g", "/q"},
        // A stamp's path is not checked for escapes: a "%" that starts none
        // is sent as one, an escape as it is.
        {testing::makeStamp(2, "198.51.100.1", {}, "h.test", "/a%zz%4"), "/a%25zz%254"},
        {testing::makeStamp(2, "198.51.100.1", {}, "h.test", "/a%41%"), "/a%41%25"},
    };
    for (const auto& c : cases) {
        auto parsed = upstream::parse(c.address);
        ASSERT_TRUE(parsed) << c.address << ": " << parsed.error().message();
        EXPECT_EQ(parsed->requestPath(), c.path) << c.address;
    }
}

struct Invalid {
    std::string address;
    std::string error;
};

void PrintTo(const Invalid& c, std::ostream* os) { *os << c.address; }

class UpstreamInvalidTest : public ::testing::TestWithParam<Invalid> {};

TEST_P(UpstreamInvalidTest, FailsWithItsMessage) {
    const Invalid& c = GetParam();
    auto parsed = upstream::parse(c.address);
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error().message(), c.error);
}

INSTANTIATE_TEST_SUITE_P(
    Addresses, UpstreamInvalidTest,
    ::testing::Values(
        Invalid{"://h.test", "failed to parse ://h.test: missing protocol scheme"},
        Invalid{"ht tps://h.test", R"(failed to parse ht tps://h.test: invalid scheme "ht tps")"},
        Invalid{"https://[::1/tavri", "failed to parse https://[::1/tavri: missing ']' in host"},
        Invalid{"https://h.test:abc/", R"(failed to parse https://h.test:abc/: invalid port ":abc" after host)"},
        Invalid{"https://[::1]x/", R"(failed to parse https://[::1]x/: invalid port "x" after host)"},
        Invalid{"https://u%zz@h.test/", R"(failed to parse https://u%zz@h.test/: invalid URL escape "%zz")"},
        Invalid{"https://h.test/\n", "failed to parse https://h.test/\n: invalid control character in URL"},
        Invalid{"https://h.test:99999/", "invalid port 99999: value out of range"},
        Invalid{"https://h.test:/tavri", "invalid port : empty port number"},
        Invalid{"8.8.8.8:x", "invalid port x: not a decimal number"},
        Invalid{"https:///tavri", "invalid address : empty host"},
        Invalid{"https://a..b/", "invalid address a..b: empty label in domain name"},
        Invalid{"https://-a.test/", R"(invalid address -a.test: label "-a" begins or ends with a hyphen)"},
        Invalid{"https://a%20b.test/", R"(invalid address a%20b.test: bad character "%" in label "a%20b")"},
        Invalid{"https://[h.test]/", "invalid address h.test: brackets hold only IPv6 addresses"},
        Invalid{"https://" + std::string(64, 'a') + ".test/",
                "invalid address " + std::string(64, 'a') + ".test: label \"" + std::string(64, 'a') +
                    "\" is 64 bytes long, more than 63"},
        // Host and port are checked before the scheme.
        Invalid{"ftp://h.test", "unsupported url scheme: ftp"},
        Invalid{"ftp://h.test:70000", "invalid port 70000: value out of range"}));

}  // namespace
}  // namespace hostedby
