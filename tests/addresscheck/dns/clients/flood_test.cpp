// A peer that sends faster than the client reads never holds an attempt past its time-out, whatever the kind:
// junk datagrams from the server's port (anyone on the path who knows the client's port can send them), or a
// TLS server that sends its answer one byte a record. The client's reads are slowed by a millisecond each here,
// as on a slower or busier machine, so that the flood wins on any machine: a loop that reads for as long as
// something waits, and looks at its deadline only when nothing does, then never ends while the flood lasts.

#include <dlfcn.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <regex>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "addresscheck/dns/lookup.h"
#include "support/dohpeers.h"
#include "support/logfile.h"
#include "support/process.h"
#include "support/scriptedpeer.h"

namespace {

// How long each read of this thread's is held up; zero: not at all. Only
// the thread that runs the lookup is slowed, and only while a test says.
thread_local std::chrono::microseconds readDelay{0};

void slowDown() {
    if (readDelay.count() > 0) std::this_thread::sleep_for(readDelay);
}

template <class Function>
Function next(const char* name) {
    return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

}  // namespace

// The reads of the socket layer (recv, recvfrom) and of OpenSSL's socket
// BIO (read) go through these while this executable runs.
extern "C" ssize_t recv(int fd, void* buffer, size_t length, int flags) {
    static const auto real = next<ssize_t (*)(int, void*, size_t, int)>("recv");
    slowDown();
    return real(fd, buffer, length, flags);
}

extern "C" ssize_t recvfrom(int fd, void* buffer, size_t length, int flags, sockaddr* from, socklen_t* fromLength) {
    static const auto real = next<ssize_t (*)(int, void*, size_t, int, sockaddr*, socklen_t*)>("recvfrom");
    slowDown();
    return real(fd, buffer, length, flags, from, fromLength);
}

extern "C" ssize_t read(int fd, void* buffer, size_t length) {
    static const auto real = next<ssize_t (*)(int, void*, size_t)>("read");
    slowDown();
    return real(fd, buffer, length);
}

namespace hostedby {
namespace {

using namespace std::chrono_literals;

// Every read of this thread slowed while it lives.
class SlowReads {
public:
    explicit SlowReads(std::chrono::microseconds delay) { readDelay = delay; }
    ~SlowReads() { readDelay = std::chrono::microseconds(0); }
    SlowReads(const SlowReads&) = delete;
    SlowReads& operator=(const SlowReads&) = delete;
};

struct Flood {
    const char* kind;  // the resolver's scheme
    const char* mode;  // the scripted peer's
    // What the attempt's error says after "exchanging with ADDRESS: " (or
    // "requesting ADDRESS: "), a regular expression.
    std::string error;
};

void PrintTo(const Flood& f, std::ostream* os) { *os << f.kind; }

class FloodTest : public ::testing::TestWithParam<Flood> {
protected:
    testing::TempDir dir;
    testing::TestCertificates certs = testing::TestCertificates::make(dir.path());

    void SetUp() override { ASSERT_TRUE(testing::logToFile(dir / "logfile.log")); }
};

TEST_P(FloodTest, EndsTheAttemptAtItsTimeOut) {
    const Flood& f = GetParam();
    // The flood lasts four seconds: an attempt held by it ends when it
    // stops, three seconds late.
    testing::ScriptedPeer peer(dir.path(), f.mode,
                               {"-seconds", "4", "-count", "30000", "-cert", certs.serverCert.string(), "-key",
                                certs.serverKey.string(), "-ca", certs.caFile.string(), "-pad", "4"});
    const std::string resolver = fmt::format("{}://{}", f.kind, peer.address());
    DohConfig cfg;
    cfg.resolver = ResolverAddress(resolver);
    cfg.attemptsLookup = 1;
    cfg.client.timeout = 1s;
    cfg.client.caFile = certs.caFile.string();

    const auto started = std::chrono::steady_clock::now();
    Result<dnsResponse> result = [&] {
        SlowReads slow(1ms);
        return dnsLookup("a.test", cfg);
    }();
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(result);
    // The flood was going while the attempt ran, and had not ended by
    // itself before the attempt did.
    std::size_t sent = 0;
    for (const char* kind : {"flooding", "flood"}) {
        for (const auto& e : peer.events(kind)) {
            sent = std::max<std::size_t>(sent, std::stoul(e["sent"]));
            EXPECT_NE(e["ended"], "time") << "the flood ended before the attempt did";
        }
    }
    EXPECT_GE(sent, 200u) << "no flood";
    EXPECT_GE(took, 1s);
    EXPECT_LT(took, 1700ms) << "held for " << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
                            << " ms by the flood";
    EXPECT_TRUE(result.error().isTimeout()) << result.error().message();
    const std::string& message = result.error().message();
    const std::string port = std::to_string(peer.port());
    const std::string pattern = std::regex_replace(f.error, std::regex("PORT"), port);
    EXPECT_TRUE(std::regex_search(message, std::regex(pattern))) << message << "\n  does not hold\n" << pattern;
}

const std::string readUdp = "read udp 127\\.0\\.0\\.1:\\d+->127\\.0\\.0\\.1:PORT: i/o timeout";
const std::string readTcp = "read tcp 127\\.0\\.0\\.1:\\d+->127\\.0\\.0\\.1:PORT: i/o timeout";

INSTANTIATE_TEST_SUITE_P(
    Peer, FloodTest,
    ::testing::Values(
        Flood{"udp", "flood-udp", readUdp + " \\(\\d+ datagrams that did not answer the query ignored\\)$"},
        Flood{"quic", "flood-udp", "exchanging with quic://127\\.0\\.0\\.1:PORT: quic handshake: " + readUdp + "$"},
        Flood{"h3", "flood-udp", "requesting h3://127\\.0\\.0\\.1:PORT: quic handshake: " + readUdp + "$"},
        Flood{"tcp", "flood-tcp", "exchanging with tcp://127\\.0\\.0\\.1:PORT: " + readTcp + "$"},
        Flood{"tls", "flood-tls", "exchanging with tls://127\\.0\\.0\\.1:PORT: " + readTcp + "$"},
        Flood{"tls", "flood-tickets", "exchanging with tls://127\\.0\\.0\\.1:PORT: " + readTcp + "$"},
        Flood{"tls", "fragment-tls12", "exchanging with tls://127\\.0\\.0\\.1:PORT: " + readTcp + "$"},
        // The https client's time-outs read in libcurl's words, whichever
        // noticed them.
        Flood{"https", "flood-tickets",
              "requesting https://127\\.0\\.0\\.1:PORT: Operation timed out after 1\\d{3} milliseconds with 0 bytes "
              "received$"},
        Flood{"https", "fragment-tls12",
              "requesting https://127\\.0\\.0\\.1:PORT: Connection timed out after 1\\d{3} milliseconds$"}),
    [](const auto& info) {
        std::string name = std::string(info.param.kind) + "_" + info.param.mode;
        for (char& c : name) c = std::isalnum(static_cast<unsigned char>(c)) != 0 ? c : '_';
        return name;
    });

}  // namespace
}  // namespace hostedby
