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

}  // namespace hostedby::whois::data
