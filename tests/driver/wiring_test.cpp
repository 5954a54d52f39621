// The build-time settings as the address check gets them.

#include "driver/wiring.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cctype>

#include "driver/logfile.h"
#include "driver/settings.h"
#include "support/causes.h"
#include "support/process.h"

namespace hostedby {
namespace {

using testing::readFile;
using testing::TempDir;

TEST(Wiring, ResolverConfigurationIsTheSettings) {
    const DohConfig config = dohConfigFromSettings();
    EXPECT_EQ(config.resolver, settings::_resolver);
    EXPECT_EQ(config.ipv, settings::_ipv);
    EXPECT_EQ(config.attemptsLookup, settings::_attemptsLookup);
    EXPECT_EQ(config.client.timeout, std::chrono::seconds(settings::_timeout));
    EXPECT_EQ(config.client.skipVerify, settings::_skipVerify);
    EXPECT_EQ(config.client.caFile, settings::_caFile);
}

TEST(Wiring, ProcessWhoisClientUsesTheSettings) {
    TempDir dir;
    ASSERT_TRUE(runlog::createLog((dir / "logfile.log").string(), true));
    // The test build's settings put the root at 127.0.0.1, where nothing
    // listens on port 43 here.
    configureWhoisClient(std::chrono::seconds(1), net::Dialer{std::chrono::seconds(1)});
    auto line = doWhoisIPSearchLine("198.51.100.7", "BRISKFEN");
    ASSERT_FALSE(line);
    // The socket layer writes the system's words with a small first letter.
    std::string refused = testing::causeText(testing::Cause::connectionRefused);
    refused[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(refused[0])));
    const std::string cause =
        "whois: query for whois server failed: whois: connect to whois server failed: dial tcp 127.0.0.1:43: connect: " +
        refused;
    EXPECT_EQ(line.error().message(), "can't obtain a whois record for ip '198.51.100.7' (no attempts left): " + cause);
    std::string expected;
    for (int left = settings::_attemptsWhois; left > 0; --left) {
        expected += fmt::format("Can't obtain a whois record for ip '198.51.100.7' (attempt {}): {}\n", left, cause);
    }
    std::string log = readFile(dir / "logfile.log");
    EXPECT_EQ(log.substr(log.find('\n') + 1), expected);
    EXPECT_EQ(whoisClient().config().rootHost, settings::_whoisRoot);
    EXPECT_EQ(whoisClient().config().arinHost, settings::_whoisArin);
    EXPECT_EQ(whoisClient().config().queryTimeout, std::chrono::seconds(1));
}

TEST(Wiring, AddressCheckReadsTheSettings) {
    EXPECT_EQ(settingsAddressCheck().ipv, settings::_ipv);
    EXPECT_EQ(settingsAddressCheck().lineToSearch, settings::_lineToSearch);
    const dnsResponse both{true, false, {dnsAnswer{"", "2001:db8::1"}, dnsAnswer{"198.51.100.1", ""}}};
    EXPECT_EQ(returnSingularIP(both), settings::_ipv == 6 ? "2001:db8::1" : "198.51.100.1");
}

}  // namespace
}  // namespace hostedby
