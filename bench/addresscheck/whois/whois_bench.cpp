// Throughput of the whois client's reading and text handling. A reply has no
// size limit but the time-out, so reading and searching must stay linear in
// its size: bytes per second should not fall as the reply grows.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>

#include "addresscheck/whois/client.h"
#include "common/net.h"

namespace {

using namespace hostedby;

// Serves `size` bytes in segment-sized writes to every connection on
// 127.0.0.1, then closes it.
class Sender {
public:
    explicit Sender(std::size_t size) : _payload(size, 'w') {
        _fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in sin{};
        sin.sin_family = AF_INET;
        sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(_fd, reinterpret_cast<sockaddr*>(&sin), sizeof sin);
        ::listen(_fd, 16);
        socklen_t len = sizeof sin;
        ::getsockname(_fd, reinterpret_cast<sockaddr*>(&sin), &len);
        _port = ntohs(sin.sin_port);
        _thread = std::thread([this] {
            for (;;) {
                const int conn = ::accept(_fd, nullptr, nullptr);
                if (conn < 0) return;
                for (std::size_t sent = 0; sent < _payload.size();) {
                    const auto n = ::send(conn, _payload.data() + sent, std::min<std::size_t>(1460, _payload.size() - sent),
                                          MSG_NOSIGNAL);
                    if (n <= 0) break;
                    sent += static_cast<std::size_t>(n);
                }
                ::close(conn);
            }
        });
    }
    ~Sender() {
        ::shutdown(_fd, SHUT_RDWR);
        _thread.join();
        ::close(_fd);
    }
    std::uint16_t port() const { return _port; }

private:
    std::string _payload;
    int _fd = -1;
    std::uint16_t _port = 0;
    std::thread _thread;
};

void BM_ReadReply(benchmark::State& state) {
    const auto size = static_cast<std::size_t>(state.range(0));
    Sender sender(size);
    const auto loopback = *net::parseIP("127.0.0.1");
    for (auto _ : state) {
        auto socket = net::connectTo(loopback, sender.port(), std::chrono::seconds(5));
        if (!socket) {
            state.SkipWithError(socket.error().message().c_str());
            return;
        }
        socket->setReadDeadline(net::Clock::now() + std::chrono::seconds(30));
        std::string reply;
        if (auto r = socket->readToEnd(reply); !r || reply.size() != size) {
            state.SkipWithError("short read");
            return;
        }
        benchmark::DoNotOptimize(reply.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(size));
}
BENCHMARK(BM_ReadReply)->Arg(64 << 10)->Arg(1 << 20)->Arg(16 << 20)->Arg(128 << 20)->Unit(benchmark::kMillisecond);

// A record of RIPE-style lines with the marker and the referral key on the
// last line, so that both scans cover the whole text.
std::string bigRecord(std::size_t size) {
    std::string record;
    while (record.size() < size) record += "descr:          Example Carrier customer network\n";
    record += "remarks:        refer: whois.example.test BRISKFEN\n";
    return record;
}

void BM_FindReferral(benchmark::State& state) {
    const std::string record = bigRecord(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(whois::findReferral(record));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(record.size()));
}
BENCHMARK(BM_FindReferral)->Arg(64 << 10)->Arg(16 << 20);

void BM_FindLineWith(benchmark::State& state) {
    const std::string record = bigRecord(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(whois::findLineWith(record, "BRISKFEN"));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(record.size()));
}
BENCHMARK(BM_FindLineWith)->Arg(64 << 10)->Arg(16 << 20);

}  // namespace
