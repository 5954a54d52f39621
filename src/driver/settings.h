#pragma once

// The run settings. Their values are fixed when the program is built (see
// the HOSTEDBY_* CMake cache variables); settings.cpp.in is the one place
// that gives them. Start-up writes `_listName` and `_dialer`; after that
// nothing writes any of them and tasks read them without a lock.

#include <string>
#include <string_view>

#include "common/net.h"

namespace hostedby::settings {

// True: the run log goes to the log file alone; false: to standard output and
// then the log file.
extern const bool _quiet;
// Address of the DNS-over-HTTPS resolver through which every name is resolved.
extern const std::string_view _resolver;
// Address family looked up and taken from the answer: 4 (A) or 6 (AAAA).
extern const int _ipv;
// Seconds: time-out of the resolver client, of whois queries and connects.
extern const int _timeout;
// Attempts of the DNS query for one name.
extern const int _attemptsLookup;
// Attempts of the whois query for one address.
extern const int _attemptsWhois;
// True: the resolver's certificate is not verified.
extern const bool _skipVerify;
// Batch size: how many names are inspected concurrently.
extern const int _threads;
// Marker text looked for in whois records.
extern const std::string_view _lineToSearch;
// Host name of the root registry's whois server.
extern const std::string_view _whoisRoot;
// Host name of ARIN's whois server (asked with "n + ADDR").
extern const std::string_view _whoisArin;
// Extra trust anchors (PEM file) for the resolver's certificate; empty means
// the system's trusted roots only. Meant for test builds.
extern const std::string_view _caFile;
// Seconds a whois server that refused a query is left alone (0: not at
// all; a denial of access holds it off for the whole run).
extern const int _whoisHoldOff;
// True: one whois fetch per address and one root query per block of
// addresses in a run; false: the root and the registry asked for every name.
extern const bool _whoisReuse;

// Path of the domain list file; start-up sets it from argument 1.
extern std::string _listName;
// The connector of the whois client; start-up sets its connect time-out.
extern net::Dialer _dialer;

}  // namespace hostedby::settings
