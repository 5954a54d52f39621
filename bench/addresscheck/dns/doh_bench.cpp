// The cost of one lookup through the resolver, against a local unbound
// serving DNS over HTTPS from a zone file: CPU time per lookup (all threads
// of the process) and the process's peak memory, next to the same lookups
// made the way a user would script them with `kdig +https`, one process per
// name.
//
// Run inside a private network namespace, like the tests:
//   unshare -n sh -c 'ip link set lo up && build/bench/doh_bench'

#include <sys/resource.h>

#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <openssl/x509_vfy.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>

#include "addresscheck/dns/lookup.h"
#include "support/dohpeers.h"
#include "support/process.h"

namespace {

using namespace hostedby;
namespace t = hostedby::testing;

constexpr std::array<const char*, 4> names{"a.test", "multi.test", "alias.test", "missing.test"};

// One unbound for the whole run, stopped when the process exits.
struct Peer {
    t::TempDir dir;
    t::TestCertificates certs = t::TestCertificates::make(dir.path());
    t::UnboundPeer unbound{dir.path(), std::string(HOSTEDBY_TEST_DIR) + "/addresscheck/dns/test.zone", certs.serverCert,
                           certs.serverKey};

    static Peer& get() {
        static Peer peer;
        return peer;
    }
};

double seconds(const timeval& tv) { return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1e6; }

double cpuSeconds(int who) {
    rusage usage{};
    getrusage(who, &usage);
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

double peakMiB(int who) {
    rusage usage{};
    getrusage(who, &usage);
    return static_cast<double>(usage.ru_maxrss) / 1024.0;  // ru_maxrss is in KiB on Linux
}

void BM_DnsLookup(benchmark::State& state) {
    Peer& peer = Peer::get();
    DohConfig config;
    config.resolver = ResolverAddress(peer.unbound.url());
    config.attemptsLookup = 3;
    config.client.timeout = std::chrono::seconds(2);
    config.client.caFile = peer.certs.caFile.string();

    std::size_t i = 0;
    const double peakBefore = peakMiB(RUSAGE_SELF);
    const double cpuBefore = cpuSeconds(RUSAGE_SELF);
    for (auto _ : state) {
        auto result = dnsLookup(names[i++ % names.size()], config);
        if (!result) {
            state.SkipWithError(result.error().message().c_str());
            break;
        }
        benchmark::DoNotOptimize(result);
    }
    const double lookups = static_cast<double>(state.iterations());
    state.counters["process_cpu_us_per_lookup"] = (cpuSeconds(RUSAGE_SELF) - cpuBefore) / lookups * 1e6;
    state.counters["peak_rss_MiB"] = peakMiB(RUSAGE_SELF);
    // What the lookups (trust store included) added to the process's peak.
    state.counters["peak_rss_growth_MiB"] = peakMiB(RUSAGE_SELF) - peakBefore;
}
BENCHMARK(BM_DnsLookup)->Unit(benchmark::kMicrosecond)->Iterations(2000);

// kdig runs under GNU time, which reports the CPU time and peak memory of
// kdig alone: a child of this process would inherit this process's peak
// memory in its own figure when it starts.
void BM_KdigProcessPerName(benchmark::State& state) {
    Peer& peer = Peer::get();
    const std::string port = std::to_string(peer.unbound.port());
    const std::string ca = "+tls-ca=" + peer.certs.caFile.string();
    const std::string report = (peer.dir / "kdig.time").string();
    std::size_t i = 0;
    double cpu = 0;
    double peakKiB = 0;
    for (auto _ : state) {
        const auto run = t::runProcess({"/usr/bin/time", "-f", "%U %S %M", "-o", report, "kdig", "+https=/tavri",
                                        "+https-get", ca, "+tls-hostname=localhost", "@127.0.0.1", "-p", port,
                                        names[i++ % names.size()], "A"});
        double user = 0;
        double system = 0;
        double kib = 0;
        if (run.exitCode != 0 || std::sscanf(t::readFile(report).c_str(), "%lf %lf %lf", &user, &system, &kib) != 3) {
            state.SkipWithError(("kdig failed: " + run.err).c_str());
            break;
        }
        cpu += user + system;
        peakKiB = std::max(peakKiB, kib);
    }
    const double lookups = static_cast<double>(state.iterations());
    state.counters["process_cpu_us_per_lookup"] = cpu / lookups * 1e6;
    state.counters["peak_rss_MiB"] = peakKiB / 1024.0;
}
BENCHMARK(BM_KdigProcessPerName)->Unit(benchmark::kMicrosecond)->Iterations(300)->UseRealTime();

// What every handshake would pay if the system's CA bundle were parsed for
// each connection instead of once per process.
void BM_ParseSystemCaBundle(benchmark::State& state) {
    CURL* probe = curl_easy_init();
    char* bundle = nullptr;
    curl_easy_getinfo(probe, CURLINFO_CAINFO, &bundle);
    const std::string path = bundle != nullptr ? bundle : "";
    curl_easy_cleanup(probe);
    for (auto _ : state) {
        X509_STORE* store = X509_STORE_new();
        if (X509_STORE_load_file(store, path.c_str()) != 1) {
            X509_STORE_free(store);
            state.SkipWithError(("can't load " + path).c_str());
            break;
        }
        X509_STORE_free(store);
    }
}
BENCHMARK(BM_ParseSystemCaBundle)->Unit(benchmark::kMicrosecond);

}  // namespace
