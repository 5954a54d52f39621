#pragma once

// Facts about the whois servers of the real world that the client acts on,
// kept apart from the code that uses them.

#include <string_view>

namespace hostedby::whois::data {

// The root registry answers only on the protocol's own port.
inline constexpr std::string_view rootPort = "43";
// The port of a referral that names none.
inline constexpr std::string_view defaultPort = "43";

// Lines that name the next server, most trusted first: the first of these
// that occurs anywhere in a reply wins, wherever the others stand.
inline constexpr std::string_view referralKeys[] = {
    "Registrar WHOIS Server: ",  // domain registries, naming the registrar
    "whois: ",                   // IANA, naming the registry
    "ReferralServer: ",          // ARIN, naming an RWhois or another RIR's server
    "refer: ",                   // IANA, naming the registry
};

// Scheme-like prefixes that servers put before the host, removed once each
// in this order.
inline constexpr std::string_view referralPrefixes[] = {"http:", "https:", "whois:", "rwhois:"};

// Registrar host texts that appear in replies but name no host, and the
// host that each registrar's whois service actually has.
struct HostCorrection {
    std::string_view written;
    std::string_view host;
};
inline constexpr HostCorrection hostCorrections[] = {
    {"whois.godaddy", "whois.godaddy.com"},  // written without its top-level domain
    {"www.gandi.net/whois", "whois.gandi.net"},  // the web page of the service, not its host
};

// ARIN answers a bare address with a summary of every matching record; these
// flags ask for the network ("n") or the autonomous system ("a") with full
// details ("+").
inline constexpr std::string_view arinNetworkQuery = "n + ";
inline constexpr std::string_view arinASQuery = "a + ";

// The keys at the start of a line with which a root registry's reply names
// the block of addresses that its referral holds for.
inline constexpr std::string_view blockKeys[] = {"inetnum:", "inet6num:"};

// Replies that refuse the query instead of answering it. Registries limit
// how much one address may ask, and a refusal comes as an ordinary looking
// reply whose text says so: searched like a record, it would pass for a
// record without the marker. Each row is the text, where on its line it
// must stand, how long the server is then left alone, and who sends it.
enum class RefusalPlace {
    lineStart,     // the line begins with the text
    afterComment,  // the line begins with it, or with comment marks ("%", "#") and blanks before it
};
enum class RefusalHold {
    holdOff,  // a limit that passes: the server is left alone for the hold-off
    wholeRun,  // a denial that asking again makes permanent: left alone for the rest of the run
};
struct Refusal {
    std::string_view text;
    RefusalPlace place;
    RefusalHold hold;
    std::string_view sender;
};
// A text counts only as a whole: the character after it, if any, is no
// letter or digit, so "%ERROR:2010" is not "%ERROR:201". "%ERROR:101: no
// entries found" is an answer (nothing registered), not a refusal, and the
// texts never match a record's own lines ("remarks: access denied ..."),
// which begin with their attribute's name.
inline constexpr Refusal refusals[] = {
    {"%ERROR:201", RefusalPlace::lineStart, RefusalHold::wholeRun,
     "RIPE NCC's database software, also run by APNIC and AFRINIC: access denied; asking on makes it permanent"},
    {"%ERROR:202", RefusalPlace::lineStart, RefusalHold::holdOff,
     "RIPE NCC's database software: the daily limit of contact objects (person, role) reached"},
    {"Query rate limit exceeded", RefusalPlace::afterComment, RefusalHold::holdOff,
     "LACNIC: more than about ten queries a minute; the asker is blocked for minutes"},
    {"You have exceeded allowed connection rate", RefusalPlace::afterComment, RefusalHold::holdOff,
     "whois services that limit connections per address"},
};

}  // namespace hostedby::whois::data
