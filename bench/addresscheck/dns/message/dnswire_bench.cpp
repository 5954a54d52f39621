// The DNS codec on the hot path of one lookup: the query built and encoded
// once per name, and the answer decoded and reduced once per lookup.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <string_view>
#include <vector>

#include "addresscheck/dns/message/response.h"
#include "addresscheck/dns/message/wire.h"

namespace {

using namespace hostedby;

// Times the DNS codec's steps one at a time and together: building a query for a name, encoding
// it, decoding a fixed 83-byte answer, reducing it to text entries, and turning a 16-byte address
// into text. Both decode benchmarks first run sampleIsSound and skip with an error unless the
// sample gives three answer entries with the expected A texts. They report throughput from the
// sample's size. fromHex reads only lowercase hex pairs and drops an odd trailing digit.
std::vector<std::uint8_t> fromHex(std::string_view hex) {
    std::vector<std::uint8_t> out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        auto nibble = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
        out.push_back(static_cast<std::uint8_t>(nibble(hex[i]) << 4 | nibble(hex[i + 1])));
    }
    return out;
}

// A typical answer: www.example.com. CNAME web.example.com., then two A
// records for it, owner names compressed: 83 bytes in all.
const std::vector<std::uint8_t> cnameAndTwoA = fromHex(
    "000081800001000300000000"
    "03777777076578616d706c6503636f6d0000010001"
    "c00c000500010000012c000603776562c010"
    "c02d000100010000012c0004c6336401"
    "c02d000100010000012c0004c6336402");

// The figures mean nothing if the sample does not decode as meant.
bool sampleIsSound() {
    auto m = dns::decode(cnameAndTwoA);
    if (!m) return false;
    // reduceResponse takes a pointer to the decoded message, so the expected result is read from
    // its Answer list by index.
    auto r = reduceResponse(&*m);
    return r && r->Answer.size() == 3 && r->Answer[1].A == "198.51.100.1" && r->Answer[2].A == "198.51.100.2";
}

void BM_BuildQuery(benchmark::State& state) {
    for (auto _ : state) {
        dns::Message q = dns::buildQuery(dns::fullyQualified("www.example.com"), 4);
        benchmark::DoNotOptimize(q);
    }
}
BENCHMARK(BM_BuildQuery);

void BM_EncodeQuery(benchmark::State& state) {
    // The name is already fully qualified, so fullyQualified stays out of this timing, and the
    // message is built once before the loop.
    dns::Message q = dns::buildQuery("www.example.com.", 4);
    // The id is fixed at 0 here as in BM_BuildAndEncodeQuery, so the encoding step in both timings
    // works on the same message.
    q.id = 0;
    for (auto _ : state) {
        auto wire = dns::encode(q);
        benchmark::DoNotOptimize(wire);
    }
}
BENCHMARK(BM_EncodeQuery);

void BM_BuildAndEncodeQuery(benchmark::State& state) {
    for (auto _ : state) {
        dns::Message q = dns::buildQuery(dns::fullyQualified("www.example.com"), 4);
        q.id = 0;
        auto wire = dns::encode(q);
        benchmark::DoNotOptimize(wire);
    }
}
BENCHMARK(BM_BuildAndEncodeQuery);

void BM_Decode(benchmark::State& state) {
    // Once the run is skipped, the loop below runs no iterations, so an unsound sample yields no
    // timing.
    if (!sampleIsSound()) state.SkipWithError("the sample answer does not decode");
    for (auto _ : state) {
        auto m = dns::decode(cnameAndTwoA);
        benchmark::DoNotOptimize(m);
    }
    // Each iteration decodes the whole sample, so for 1,000 iterations this reports 83,000 bytes.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * cnameAndTwoA.size()));
}
BENCHMARK(BM_Decode);

void BM_DecodeAndReduce(benchmark::State& state) {
    if (!sampleIsSound()) state.SkipWithError("the sample answer does not decode");
    for (auto _ : state) {
        auto m = dns::decode(cnameAndTwoA);
        // A failed decode passes a null pointer rather than dereferencing an empty result.
        auto r = reduceResponse(m ? &*m : nullptr);
        benchmark::DoNotOptimize(r);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * cnameAndTwoA.size()));
}
BENCHMARK(BM_DecodeAndReduce);

void BM_AddressTextIPv6(benchmark::State& state) {
    // Sixteen bytes, the IPv6 address length, so this times the IPv6 text form.
    const std::vector<std::uint8_t> address = fromHex("20010db8000000000001000000000001");
    for (auto _ : state) {
        auto text = addressText(address);
        benchmark::DoNotOptimize(text);
    }
}
BENCHMARK(BM_AddressTextIPv6);

}  // namespace
