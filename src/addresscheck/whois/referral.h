#pragma once

// What a reply refers the client to: the server that it names, and the block
// of addresses for which a root registry names it. The client reads them from
// the replies (whois/referral.cpp); what a run learns keeps them by block
// (whois/memory.h).

#include <optional>
#include <string>
#include <string_view>

#include "common/net.h"

namespace hostedby::whois {

// `text` without white space at both ends: ASCII blanks and controls
// (\t \n \v \f \r and blank) and the Unicode white-space characters in UTF-8.
std::string_view trimSpace(std::string_view text);
// `text` without the character `c` at either end, however many times.
std::string_view trimChar(std::string_view text, char c);

// A whois server named by a reply; both texts are empty when it names none.
struct Server {
    std::string host;
    std::string port;
    friend bool operator==(const Server&, const Server&) = default;
};

// The server that `reply` refers to. A referral value that runs to the end of
// the reply with no line feed after it still counts, up to the end.
Server findReferral(std::string_view reply);

// The block of addresses that a root registry's reply names beside its
// referral: "inetnum: 41.0.0.0 - 41.255.255.255", or a prefix
// ("inet6num: 2c00:0:0:0:0:0:0:0/12"); nullopt when it names none.
struct Block {
    net::IPAddress first;
    net::IPAddress last;
    bool contains(const net::IPAddress& address) const;
};
std::optional<Block> blockOf(std::string_view rootReply);

}  // namespace hostedby::whois
