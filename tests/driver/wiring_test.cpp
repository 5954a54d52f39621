// What the wiring does with the build-time settings, seen where it shows: at
// the peers the lookup and the whois search reach, in what they are asked,
// in the run log and in how long a silent peer is waited for. The settings of
// the driver's tests put every peer on loopback (tests/CMakeLists.txt); the
// values are read from the settings table, so the checks hold for any build.

#include "driver/wiring.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>
#include <cctype>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "addresscheck/dns/trust/trust.h"
#include "addresscheck/dns/address/address.h"
#include "driver/logfile.h"
#include "driver/settings.h"
#include "support/causes.h"
#include "support/dohpeers.h"
#include "support/logfile.h"
#include "support/process.h"
#include "support/loopback.h"

namespace hostedby {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::PeerSocket;
using testing::readFile;
using testing::TempDir;

std::string afterFirstLine(const std::string& text) { return text.substr(text.find('\n') + 1); }

// A whois server on `host` port 43 that notes each query line it gets and
// answers it with `reply`; with `silent`, it reads and never answers.
class WhoisPeer {
public:
    WhoisPeer(const std::string& host, std::string reply, bool silent = false, int accepts = 3)
        : _reply(std::move(reply)),
          _server([this, silent](PeerSocket fd) { serve(fd, silent); }, accepts, 16, host.c_str(), 43) {}

    std::vector<std::string> queries() {
        std::lock_guard guard(_lock);
        return _queries;
    }

private:
    void serve(PeerSocket fd, bool silent) {
        std::string line;
        char c = 0;
        while (::recv(fd, &c, 1, 0) == 1 && c != '\n') line.push_back(c);
        {
            std::lock_guard guard(_lock);
            _queries.push_back(line);
        }
        if (silent) {
            while (::recv(fd, &c, 1, 0) > 0) {
            }
            return;
        }
        ::send(fd, _reply.data(), static_cast<int>(_reply.size()), testing::peerSendFlags);
    }

    std::mutex _lock;
    std::vector<std::string> _queries;
    std::string _reply;
    testing::LoopbackServer _server;  // last: its threads go before the rest
};

// The whois search of the program asks the root registry of the settings,
// gives ARIN's server of the settings its "n + " query, makes the settings'
// number of attempts, waits for a silent registry as long as the client is
// configured to, keeps what it found for a later search when the settings
// say so, and leaves a server that refused a query alone when they give it
// a hold-off.
TEST(Wiring, WhoisSearchUsesTheSettings) {
    TempDir dir;
    ASSERT_TRUE(runlog::createLog((dir / "logfile.log").string(), true));
    const std::string root(settings::_whoisRoot);
    const std::string arin(settings::_whoisArin);
    const int attempts = settings::_attemptsWhois;
    configureWhoisClient(1s, net::Dialer{1s});

    // Nothing listens at the root: every attempt fails there.
    auto line = doWhoisIPSearchLine("198.51.100.7", "BRISKFEN");
    ASSERT_FALSE(line);
    // The socket layer writes the system's words with a small first letter.
    std::string refused = testing::causeText(testing::Cause::connectionRefused);
    refused[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(refused[0])));
    const std::string cause = fmt::format(
        "whois: query for whois server failed: whois: connect to whois server failed: dial tcp {}:43: connect: {}",
        root, refused);
    EXPECT_EQ(line.error().message(), "can't obtain a whois record for ip '198.51.100.7' (no attempts left): " + cause);
    std::string expected;
    for (int left = attempts; left > 0; --left) {
        expected += fmt::format("Can't obtain a whois record for ip '198.51.100.7' (attempt {}): {}\n", left, cause);
    }
    EXPECT_EQ(afterFirstLine(readFile(dir / "logfile.log")), expected);

    {
        // The root names ARIN's server, which is asked in its own form. A
        // second search of the address asks again only without reuse.
        const int searches = settings::_whoisReuse ? 1 : 2;
        WhoisPeer rootPeer(root, "refer:        " + arin + "\n", false, searches);
        WhoisPeer arinPeer(arin, "NetRange: 198.51.100.0 - 198.51.100.255\nOrgName: BRISKFEN Networks\n", false,
                           searches);
        for (int i = 0; i < 2; ++i) {
            auto found = doWhoisIPSearchLine("198.51.100.7", "BRISKFEN");
            ASSERT_TRUE(found) << found.error().message();
            EXPECT_EQ(*found, "OrgName: BRISKFEN Networks");
        }
        EXPECT_EQ(rootPeer.queries(), std::vector<std::string>(searches, "198.51.100.7\r"));
        EXPECT_EQ(arinPeer.queries(), std::vector<std::string>(searches, "n + 198.51.100.7\r"));
    }
    {
        // A root that never answers: each attempt ends at the query time-out.
        WhoisPeer silentRoot(root, "", true, attempts);
        const auto start = Clock::now();
        auto silent = doWhoisIPSearchLine("198.51.100.8", "BRISKFEN");
        const auto elapsed = Clock::now() - start;
        ASSERT_FALSE(silent);
        EXPECT_TRUE(silent.error().message().ends_with(fmt::format("->{}:43: i/o timeout", root)))
            << silent.error().message();
        EXPECT_EQ(silentRoot.queries().size(), static_cast<std::size_t>(attempts));
        EXPECT_GE(elapsed, attempts * 1s);
    }
    {
        // A root that refuses: with a hold-off, the attempts after the first
        // do not ask it again.
        WhoisPeer refusingRoot(root, "%ERROR:202: access control limit reached\n", false, attempts);
        auto held = doWhoisIPSearchLine("198.51.100.9", "BRISKFEN");
        ASSERT_FALSE(held);
        EXPECT_EQ(refusingRoot.queries().size(), static_cast<std::size_t>(settings::_whoisHoldOff > 0 ? 1 : attempts))
            << held.error().message();
    }
}

// ipv picks the address of its family from an answer that holds both.
TEST(Wiring, AddressOfTheSettingsFamilyIsTaken) {
    const dnsResponse both{true, false, {dnsAnswer{"", "2001:db8::1"}, dnsAnswer{"198.51.100.1", ""}}};
    EXPECT_EQ(returnSingularIP(both), settings::_ipv == 6 ? "2001:db8::1" : settings::_ipv == 4 ? "198.51.100.1" : "");
}

#ifndef _WIN32
std::size_t countOf(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
    return n;
}

// The lookup of the program asks the resolver of the settings, trusting the
// anchors the settings name, for records of the settings' family; it makes
// the settings' number of attempts, and each exchange with a resolver that
// never answers lasts the settings' time-out. (The resolver runs natively:
// under Wine the end-to-end runs cover the same.)
TEST(Wiring, LookupUsesTheSettings) {
    auto address = upstream::parse(settings::_resolver);
    ASSERT_TRUE(address) << address.error().message();
    ASSERT_FALSE(settings::_caFile.empty()) << "the driver's tests need a resolver they can trust";
    TempDir dir;
    ASSERT_TRUE(testing::logToFile(dir / "logfile.log"));
    const auto certs = testing::TestCertificates::make(dir.path());
    const std::filesystem::path anchors(settings::_caFile);
    std::filesystem::create_directories(anchors.parent_path());
    std::filesystem::copy_file(certs.caFile, anchors, std::filesystem::copy_options::overwrite_existing);
    // As start-up does: the trust store is built before the first handshake.
    ASSERT_TRUE(doh::trustStore(std::string(settings::_caFile)));
    testing::FakeResolver resolver(dir.path(), certs,
                                   {.behavioursJson = R"({"found.test.": {"action": "answer", "A": ["198.51.100.7"],
                                                                          "AAAA": ["2001:db8::7"]},
                                                          "missing.test.": {"action": "status", "status": 404},
                                                          "slow.test.": {"action": "hang"}})",
                                    .host = address->host,
                                    .port = std::stoi(address->port)});

    auto found = dnsLookup("found.test");
    ASSERT_TRUE(found) << found.error().message();
    EXPECT_EQ(returnSingularIP(*found), settings::_ipv == 6 ? "2001:db8::7" : "198.51.100.7");
    auto requests = resolver.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0]["path"], address->rawPath);
    EXPECT_EQ(requests[0]["qtype"], settings::_ipv == 6 ? "28" : "1");

    auto missing = dnsLookup("missing.test");
    ASSERT_FALSE(missing);
    const std::string status = "expected status 200, got 404 from " + address->shown();
    EXPECT_EQ(missing.error().message(), "can't resolve 'missing.test' (no attempts left): " + status);
    std::string expected;
    for (int left = settings::_attemptsLookup; left > 0; --left) {
        expected += fmt::format("Can't resolve 'missing.test' (attempt {}): {}\n", left, status);
    }
    EXPECT_EQ(afterFirstLine(readFile(dir / "logfile.log")), expected);

    // The first attempt makes one exchange, each later one up to three.
    const int exchanges = 1 + 3 * (settings::_attemptsLookup - 1);
    const auto start = Clock::now();
    auto slow = dnsLookup("slow.test");
    const auto elapsed = Clock::now() - start;
    ASSERT_FALSE(slow);
    EXPECT_TRUE(slow.error().isTimeout()) << slow.error().message();
    const std::string log = readFile(dir / "logfile.log");
    EXPECT_EQ(countOf(log, "ERROR response received addr=" + address->shown()), static_cast<std::size_t>(exchanges))
        << log;
    EXPECT_GE(elapsed, exchanges * std::chrono::seconds(settings::_timeout));
}

// The program's lookups take the resolver address as the run's
// configuration holds it, parsed once when it is made (start-up makes it):
// no lookup parses it again. (What the lookups give does not matter here:
// nothing listens at the resolver's port unless LookupUsesTheSettings runs
// at the same time.)
TEST(Wiring, LookupsTakeTheAddressParsedOnce) {
    TempDir dir;
    ASSERT_TRUE(testing::logToFile(dir / "logfile.log"));
    const DohConfig& config = dohConfig();
    ASSERT_TRUE(config.resolver.parsed()) << config.resolver.parsed().error().message();
    EXPECT_EQ(config.resolver.text(), settings::_resolver);
    const std::uint64_t parsedBefore = upstream::parseCount();
    for (const std::string name : {"a.test", "b.test"}) {
        (void)dnsLookup(name);
    }
    EXPECT_EQ(upstream::parseCount(), parsedBefore);
    EXPECT_EQ(&dohConfig(), &config);
    // Making the configuration parses the address, and that alone.
    (void)dohConfigFromSettings();
    EXPECT_EQ(upstream::parseCount(), parsedBefore + 1);
}
#endif

}  // namespace
}  // namespace hostedby
