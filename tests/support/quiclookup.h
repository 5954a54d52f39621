#pragma once

// What the tests of the resolver clients on QUIC (DNS over QUIC, DNS over
// HTTPS on HTTP/3) share: a folder with the test's certificates and run log,
// host names resolved by the test, the configuration of a lookup, and the
// referee: the same names over plain DNS over UDP to the same unbound.

#include <gtest/gtest.h>

#include <chrono>
#include <iterator>
#include <string>
#include <vector>

#include "addresscheck/dns/lookup.h"
#include "support/dohpeers.h"
#include "support/hosts.h"
#include "support/logfile.h"
#include "support/process.h"

namespace hostedby::testing {

class QuicLookupTest : public ::testing::Test {
protected:
    // The server's certificate names `extraIPs` beside localhost, 127.0.0.1
    // and ::1.
    explicit QuicLookupTest(const std::vector<std::string>& extraIPs = {})
        : certs(TestCertificates::make(dir.path(), extraIPs)) {}

    TempDir dir;
    TestCertificates certs;
    // Host names resolve to `hosts.to` (the names asked are kept).
    ScriptedHosts hosts;

    void SetUp() override { ASSERT_TRUE(logToFile(dir / "logfile.log")); }

    // The run log after its first line.
    std::string log() const {
        std::string text = readFile(dir / "logfile.log");
        if (text.starts_with("Log created at ")) text.erase(0, text.find('\n') + 1);
        return text;
    }

    // One attempt unless said otherwise.
    DohConfig config(const std::string& resolver, std::chrono::milliseconds timeout = std::chrono::seconds(3),
                     int attempts = 1) {
        DohConfig c;
        c.resolver = ResolverAddress(resolver);
        c.attemptsLookup = attempts;
        c.client.timeout = timeout;
        c.client.caFile = certs.caFile.string();
        c.client.resolveHost = hosts.resolver();
        return c;
    }

    // Names of every kind of answer (addresses, a chain of aliases, AAAA, a
    // name without records, a refusal, a query over 255 bytes) resolve
    // through `resolver` as through `referee`; how many were asked.
    std::size_t expectAnswersOfTheReferee(const std::string& resolver, const std::string& referee) {
        const std::string longName = std::string(63, 'l') + "." + std::string(63, 'o') + "." +
                                     std::string(63, 'n') + "." + std::string(50, 'g') + ".test";
        struct Case {
            std::string name;
            int ipv;
        };
        const Case cases[] = {{"a.test", 4},       {"multi.test", 4}, {"alias.test", 4}, {"dual.test", 6},
                              {"missing.test", 4}, {"v6.test", 4},    {longName, 4},     {"elsewhere.example", 4}};
        for (const auto& c : cases) {
            SCOPED_TRACE(resolver + " " + c.name);
            DohConfig overResolver = config(resolver);
            DohConfig overReferee = config(referee);
            overResolver.ipv = overReferee.ipv = c.ipv;
            auto got = dnsLookup(c.name, overResolver);
            auto wanted = dnsLookup(c.name, overReferee);
            EXPECT_TRUE(got) << got.error().message();
            EXPECT_TRUE(wanted) << wanted.error().message();
            if (got && wanted) {
                EXPECT_EQ(*got, *wanted);
            }
        }
        return std::size(cases);
    }
};

}  // namespace hostedby::testing
