#pragma once

// The resolver client for DNS over TLS (RFC 7858) and plain DNS over TCP
// and UDP (RFC 1035, RFC 7766). Each attempt draws a new message ID from
// the system's cryptographic source, resolves the server's host when it is
// a name, and makes one exchange on a new socket; an answer must be a
// response (QR set) with the opcode, the ID and the question of the query.
//   TCP and TLS: one connection per attempt, the message with its two-byte
//   length prefix; an answer that does not match fails the attempt. A later
//   TLS connection of the same lookup resumes the session of an earlier one.
//   UDP: a datagram whose source, QR bit, opcode, ID or question does not
//   match is ignored and the wait goes on until the time-out; an answer with
//   the TC bit is asked again over TCP of the same server within the same
//   attempt, whatever follows its question.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "addresscheck/dns/transport/tls.h"
#include "addresscheck/dns/clients/client.h"
#include "addresscheck/dns/address/address.h"

namespace hostedby {

class dnsClient : public ResolverClient {
public:
    // `address` of kind tls, tcp or udp. No network traffic.
    static Result<std::unique_ptr<dnsClient>> create(upstream::Address address, DohClientSettings settings);

    // Errors of an attempt:
    //   "packing message: %w"            the query cannot be encoded
    //   "bootstrapping %s: %w" around "dialing %q: %w" around
    //   "resolving hostname: %w"         the server's host name resolves to nothing
    //   "exchanging with %s: %w"         connecting, TLS, writing, reading, or an
    //                                    answer that does not decode or match
    //                                    ("dns: not a response", "dns: opcode
    //                                    mismatch", "dns: id mismatch", "dns:
    //                                    question mismatch")
    //   "retrying %s over tcp after a truncated answer: %w"
    //                                    the TCP exchange after a UDP answer with TC
    // %s is the shown address.
    Result<dns::Message> exchangeQuery(const dns::Message& query) override;

    const std::string& shownAddress() const { return _shown; }

private:
    dnsClient(upstream::Address address, DohClientSettings settings, std::unique_ptr<dnstls::Context> tls);

    Result<dns::Message> exchangeUDP(const std::vector<net::IPAddress>& addresses, const dns::Message& sent,
                                     const std::vector<std::uint8_t>& wire);
    Result<dns::Message> exchangeStream(const std::vector<net::IPAddress>& addresses, const dns::Message& sent,
                                        const std::vector<std::uint8_t>& wire, bool tls);

    upstream::Address _address;
    std::string _shown;
    std::uint16_t _port = 0;
    DohClientSettings _settings;
    std::unique_ptr<dnstls::Context> _tls;  // for tls only
};

}  // namespace hostedby
