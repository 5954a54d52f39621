/*
 * Tests how inspectAddress resolves a name, picks one address and logs the outcome, and checks
 * returnSingularIP on its own. The DNS lookup and whois search are lambdas handed to AddressCheck,
 * so each Case fixes both results without any network. Each run logs to a fresh temporary file,
 * skips the log's first line and compares the rest with the Case's text after named() fills in the
 * name. The test also checks which address reached the search, if any, and the returned flag.
 */
#include "addresscheck/inspect.h"

#include <gtest/gtest.h>


#include "support/logfile.h"
#include "support/process.h"

namespace hostedby {
namespace {

using testing::readFile;
using testing::TempDir;

// qr defaults to true and z to false; cases pass qr=false or z=true to get the "doesn't contain
// IP" outcome whatever the answers hold.
dnsResponse response(std::vector<dnsAnswer> answers, bool qr = true, bool z = false) {
    return dnsResponse{qr, z, std::move(answers)};
}
// The first field holds the text that family 4 reads and the second the text family 6 reads, so an
// answer built here has no IPv6 text.
dnsAnswer a(std::string text) { return dnsAnswer{std::move(text), ""}; }
dnsAnswer aaaa(std::string text) { return dnsAnswer{"", std::move(text)}; }
// Both texts are empty, so this answer stands for a record that carries no address for either
// family.
dnsAnswer cname() { return dnsAnswer{}; }

// Family 4 takes the first answer's first field and 6 the second's. Skipped empty answers lead to
// the first real one. Any other ipv value, no answers, or only empty text all give an empty
// string.
TEST(ReturnSingularIP, FirstAddressOfTheFamilyOnly) {
    const auto mixed = response({cname(), aaaa("2001:db8::1"), a("198.51.100.1"), a("198.51.100.2")});
    EXPECT_EQ(returnSingularIP(mixed, 4), "198.51.100.1");
    EXPECT_EQ(returnSingularIP(mixed, 6), "2001:db8::1");
    EXPECT_EQ(returnSingularIP(mixed, 5), "");
    EXPECT_EQ(returnSingularIP(mixed, 0), "");
    EXPECT_EQ(returnSingularIP(response({}), 4), "");
    EXPECT_EQ(returnSingularIP(response({cname(), a("")}), 4), "");
    // The first one counts even when it will be set aside.
    EXPECT_EQ(returnSingularIP(response({a("0.0.0.0"), a("198.51.100.3")}), 4), "0.0.0.0");
}

struct Case {
    const char* title;
    Result<dnsResponse> lookup;
    // It is used only if the lambda is called; cases expecting no search pass notAsked, so a wrong
    // call puts that error into the log and the comparison fails.
    Result<std::string> search;  // what the whois search returns, when it is asked
    int ipv;
    std::string expectedLog;  // with NAME for the name
    bool found;
    // It is compared with the address the search lambda captured, which stays empty when the
    // lambda never runs.
    std::string searchedIp;  // empty: the search must not be asked
};

std::string named(std::string text) {
    // Each pass searches from the start again and ends because "ex.test" contains no NAME, e.g.
    // "URL: NAME" becomes "URL: ex.test".
    for (std::size_t p; (p = text.find("NAME")) != std::string::npos;) text.replace(p, 4, "ex.test");
    return text;
}

class InspectAddress : public ::testing::TestWithParam<Case> {};

TEST_P(InspectAddress, LogsTheOutcome) {
    const Case& c = GetParam();
    TempDir dir;
    ASSERT_TRUE(testing::logToFile(dir / "logfile.log"));
    std::string searched;
    AddressCheck check{
        [&](std::string_view name) {
            // The name given to inspectAddress must reach the lookup unchanged.
            EXPECT_EQ(name, "ex.test");
            return c.lookup;
        },
        [&](std::string_view ip, std::string_view line) {
            searched = ip;
            // The marker configured in AddressCheck is passed on as the search line.
            EXPECT_EQ(line, "BRISKFEN");
            return c.search;
        },
        c.ipv, "BRISKFEN"};
    const bool found = inspectAddress(check, "ex.test");
    std::string log = readFile(dir / "logfile.log");
    // If the log had no line feed, find gives npos, npos + 1 wraps to 0, and the whole log is
    // kept.
    log = log.substr(log.find('\n') + 1);
    EXPECT_EQ(log, named(c.expectedLog));
    EXPECT_EQ(searched, c.searchedIp);
    EXPECT_EQ(found, c.found);
}

// An empty string returned with success means the search ran and found no mention, which logs "No
// mentions" and gives found == false.
const Result<std::string> noLine = std::string();
const Result<std::string> notAsked = std::unexpected(Error("must not be asked"));

INSTANTIATE_TEST_SUITE_P(
    Outcomes, InspectAddress,
    ::testing::Values(
        Case{"lookup_fails",
             std::unexpected(Error("can't resolve 'ex.test' (no attempts left): boom")), notAsked, 4,
             "Can't finish DNS lookup for 'NAME': can't resolve 'ex.test' (no attempts left): boom\n", false, ""},
        Case{"not_a_response", response({a("198.51.100.1")}, false), notAsked, 4,
             "Response from DNS for 'NAME' doesn't contain IP\n", false, ""},
        Case{"z_bit_set_whatever_the_answers", response({a("198.51.100.1")}, true, true), notAsked, 4,
             "Response from DNS for 'NAME' doesn't contain IP\n", false, ""},
        Case{"no_answers", response({}), notAsked, 4, "No IP found for 'NAME'\n", false, ""},
        Case{"only_aaaa_for_ipv4", response({aaaa("2001:db8::1")}), notAsked, 4, "No IP found for 'NAME'\n", false,
             ""},
        Case{"ipv_neither_4_nor_6", response({a("198.51.100.1"), aaaa("2001:db8::1")}), notAsked, 5,
             "No IP found for 'NAME'\n", false, ""},
        Case{"zero_address_set_aside_second_not_tried", response({a("0.0.0.0"), a("198.51.100.1")}), notAsked, 4,
             "URL: NAME IP: 0.0.0.0 (not a valid IP, ad blockage?; skipping)\n", false, ""},
        Case{"loopback_set_aside", response({cname(), a("127.0.0.1")}), notAsked, 4,
             "URL: NAME IP: 127.0.0.1 (not a valid IP, ad blockage?; skipping)\n", false, ""},
        Case{"mapped_loopback_set_aside_with_ipv6", response({aaaa("127.0.0.1")}), notAsked, 6,
             "URL: NAME IP: 127.0.0.1 (not a valid IP, ad blockage?; skipping)\n", false, ""},
        Case{"other_loopback_is_searched", response({a("127.0.0.2")}), noLine, 4,
             "URL: NAME IP: 127.0.0.2\nNo mentions of 'BRISKFEN' found in whois record for 'NAME'\n", false,
             "127.0.0.2"},
        Case{"ipv6_loopback_is_searched", response({aaaa("::1")}), noLine, 6,
             "URL: NAME IP: ::1\nNo mentions of 'BRISKFEN' found in whois record for 'NAME'\n", false, "::1"},
        Case{"whois_fails", response({a("198.51.100.1")}),
             std::unexpected(Error("can't obtain a whois record for ip '198.51.100.1' (no attempts left): x")), 4,
             "URL: NAME IP: 198.51.100.1\nCan't finish whois reading for 'NAME': can't obtain a whois record for ip "
             "'198.51.100.1' (no attempts left): x\n",
             false, "198.51.100.1"},
        Case{"found_after_cname", response({cname(), a("198.51.100.1"), a("198.51.100.2")}),
             std::string("org-name:       BRISKFEN Hosting"), 4,
             "URL: NAME IP: 198.51.100.1\nMention of 'BRISKFEN' found in whois record for 'NAME': org-name:       "
             "BRISKFEN Hosting\n",
             true, "198.51.100.1"},
        Case{"found_line_keeps_its_carriage_return", response({a("198.51.100.1")}),
             std::string("descr: BRISKFEN\r"), 4,
             "URL: NAME IP: 198.51.100.1\nMention of 'BRISKFEN' found in whois record for 'NAME': descr: BRISKFEN\r\n",
             true, "198.51.100.1"},
        // A registry (or anyone on the clear-text path) must not be able to
        // set the title, clear the screen or recolour the user's terminal.
        Case{"found_line_cannot_drive_the_terminal", response({a("198.51.100.1")}),
             std::string("descr: BRISKFEN \x1b]0;title\a\x1b[2J\x1b[31mRED\x9b\r\x7f\r"), 4,
             "URL: NAME IP: 198.51.100.1\nMention of 'BRISKFEN' found in whois record for 'NAME': descr: BRISKFEN "
             "\\x1b]0;title\\x07\\x1b[2J\\x1b[31mRED\\x9b\\x0d\\x7f\r\n",
             true, "198.51.100.1"},
        Case{"found_line_in_another_script_stays_readable", response({a("198.51.100.1")}),
             std::string("descr:\tBRISKFEN \xd0\x9c\xd0\xbe\xd1\x81\xd0\xba\xd0\xb2\xd0\xb0 \xe6\x9d\xb1\xe4\xba\xac"), 4,
             "URL: NAME IP: 198.51.100.1\nMention of 'BRISKFEN' found in whois record for 'NAME': descr:\tBRISKFEN "
             "\xd0\x9c\xd0\xbe\xd1\x81\xd0\xba\xd0\xb2\xd0\xb0 \xe6\x9d\xb1\xe4\xba\xac\n",
             true, "198.51.100.1"}),
    [](const auto& info) { return std::string(info.param.title); });

}  // namespace
}  // namespace hostedby
