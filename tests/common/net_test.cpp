// The socket layer against loopback peers that the tests run in-process:
// address texts, resolution with a time limit, connect failures and
// time-outs, and reads and writes bounded by deadlines.

#include "common/net.h"

#ifndef _WIN32
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <atomic>
#include <cstdlib>
#include <functional>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/causes.h"
#include "support/process.h"
#include "support/loopback.h"

namespace hostedby::net {
namespace {

using namespace std::chrono_literals;
using hostedby::testing::ChildProcess;
using hostedby::testing::ProcessOptions;
using hostedby::testing::readFile;
using hostedby::testing::TempDir;
using hostedby::testing::writeFile;
using hostedby::testing::FullBacklog;
using hostedby::testing::LoopbackServer;
using hostedby::testing::PeerSocket;
using hostedby::testing::peerSendFlags;

IPAddress loopback() { return *parseIP("127.0.0.1"); }

// Keeps the peer's side open until the client has gone, so that the client
// and not the peer decides when the exchange ends.
void drainUntilClosed(PeerSocket fd) {
    char buf[4096];
    while (::recv(fd, buf, sizeof buf, 0) > 0) {
    }
}

// What trying a server's addresses in turn says when none connected: a
// time-out when any try timed out (or none was made before the deadline),
// since that decides whether the client's exchange counts as timed out.
TEST(FailedTries, JoinsTheTriesAndKeepsWhetherOneTimedOut) {
    struct Case {
        const char* title;
        std::vector<Error> failures;
        std::string message;
        bool timeout;
    };
    const Case cases[] = {
        {"no try before the deadline", {}, "i/o timeout", true},
        {"one refused", {Error("dial tcp a: connect: connection refused")},
         "dial tcp a: connect: connection refused", false},
        {"one timed out", {Error("dial tcp a: i/o timeout", ErrorCode::timeout)}, "dial tcp a: i/o timeout", true},
        {"two, the second timed out",
         {Error("dial tcp a: connect: connection refused"), Error("dial tcp b: i/o timeout", ErrorCode::timeout)},
         "dial tcp a: connect: connection refused\ndial tcp b: i/o timeout", true},
        {"two refused", {Error("dial tcp a: refused"), Error("dial tcp b: refused")},
         "dial tcp a: refused\ndial tcp b: refused", false},
    };
    for (const auto& c : cases) {
        const Error e = failedTries(c.failures);
        EXPECT_EQ(e.message(), c.message) << c.title;
        EXPECT_EQ(e.isTimeout(), c.timeout) << c.title;
    }
}

TEST(Address, TextRoundTrip) {
    struct Case {
        const char* in;
        const char* text;
    } cases[] = {
        {"198.51.100.7", "198.51.100.7"},
        {"0.0.0.0", "0.0.0.0"},
        {"2001:DB8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},
        {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},  // a single zero group stays
        {"1:0:0:2:0:0:3:4", "1::2:0:0:3:4"},                // the first of equal runs
        {"1:0:0:2:0:0:0:3", "1:0:0:2::3"},                  // the longest run
        {"::", "::"},
        {"::1", "::1"},
        {"2001:db8::", "2001:db8::"},
        {"::ffff:198.51.100.7", "::ffff:198.51.100.7"},
        {"::c633:6407", "::c633:6407"},  // not mapped: no dotted tail
    };
    for (const auto& c : cases) {
        const auto ip = parseIP(c.in);
        ASSERT_TRUE(ip) << c.in;
        EXPECT_EQ(ip->text(), c.text) << c.in;
    }
    EXPECT_EQ(IPAddress{}.text(), "");
}

TEST(Address, RejectsWhatIsNotALiteral) {
    using namespace std::string_view_literals;
    for (std::string_view text : {""sv, "1.2.3"sv, "256.1.1.1"sv, " 198.51.100.7"sv, "198.51.100.7 "sv,
                                  "[::1]"sv, "fe80::1%lo"sv, "example.org"sv, "198.51.100.7\0.evil"sv,
                                  "2001:db8::1::2"sv}) {
        EXPECT_FALSE(parseIP(text)) << text;
    }
}

TEST(Address, JoinHostPort) {
    EXPECT_EQ(joinHostPort("127.0.0.1", "43"), "127.0.0.1:43");
    EXPECT_EQ(joinHostPort("::1", "43"), "[::1]:43");
    EXPECT_EQ(joinHostPort("whois.example", "4321"), "whois.example:4321");
}

TEST(ResolveHost, LiteralsAndLocalhost) {
    auto literal = resolveHost("2001:db8::7", 1s);
    ASSERT_TRUE(literal) << literal.error().message();
    ASSERT_EQ(literal->size(), 1u);
    EXPECT_EQ((*literal)[0].text(), "2001:db8::7");

    for (auto limit : {0ms, 2000ms}) {
        auto local = resolveHost("localhost", limit);
        ASSERT_TRUE(local) << local.error().message();
        bool has127 = false;
        for (const auto& ip : *local) has127 |= ip.text() == "127.0.0.1";
        EXPECT_TRUE(has127);
        for (std::size_t i = 0; i < local->size(); ++i)
            for (std::size_t j = i + 1; j < local->size(); ++j) EXPECT_NE((*local)[i], (*local)[j]);
    }
}

TEST(ResolveHost, FailuresNameTheHost) {
    // Inside the tests' private network namespace the system's resolver is
    // unreachable, so this fails at once rather than by the limit.
    auto r = resolveHost("nosuch.invalid", 2s);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message().starts_with("lookup nosuch.invalid: ")) << r.error().message();
    EXPECT_FALSE(r.error().isTimeout()) << r.error().message();

    // A name with a NUL inside must not be looked up as its prefix; the
    // name in the text is written terminal-safe, as whois referrals name
    // hosts.
    auto nul = resolveHost(std::string_view("localhost\0.evil", 15), 2s);
    ASSERT_FALSE(nul);
    EXPECT_EQ(nul.error().message(), "lookup localhost\\x00.evil: no such host");
}

#ifndef _WIN32
// getaddrinfo() that hangs: the system resolver is pointed, in a mount
// namespace of a child run of this very program, at a UDP port that never
// answers. The child asks with a short limit, must come back at the limit
// with a time-out, and then exits while the abandoned lookup still runs.
TEST(ResolveHost, GivesUpWaitingAtTheLimit) {
    if (std::getenv("HOSTEDBY_HANGING_RESOLVER") != nullptr) {
        const auto start = Clock::now();
        auto r = resolveHost("slow.example", 300ms);
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
        fmt::print("lookup with a 300 ms limit returned after {} ms\n", ms);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), "lookup slow.example: i/o timeout");
        EXPECT_TRUE(r.error().isTimeout());
        return;
    }
    const int udp = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(53);
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(udp, reinterpret_cast<sockaddr*>(&sin), sizeof sin) != 0) {
        ::close(udp);
        GTEST_SKIP() << "127.0.0.1:53 is taken or needs privileges: run the tests as root in a network namespace";
    }
    TempDir dir;
    writeFile(dir / "resolv.conf", "nameserver 127.0.0.1\noptions timeout:5 attempts:1\n");
    ProcessOptions options;
    options.stdoutFile = dir / "out";
    options.stderrFile = dir / "err";
    options.environment = {"HOSTEDBY_HANGING_RESOLVER=1"};
    const std::string script = fmt::format(
        "mount --bind {} /etc/resolv.conf && exec /proc/{}/exe --gtest_filter=ResolveHost.GivesUpWaitingAtTheLimit",
        (dir / "resolv.conf").string(), ::getpid());
    ChildProcess child({"unshare", "-m", "sh", "-c", script}, options);
    const auto code = child.wait(30s);
    ::close(udp);
    const std::string out = readFile(dir / "out");
    if (code == 1 && out.find("[==========]") == std::string::npos) {
        GTEST_SKIP() << "no mount namespace here: " << readFile(dir / "err");
    }
    ASSERT_EQ(code, 0) << out << readFile(dir / "err");
    EXPECT_NE(out.find("[  PASSED  ] 1 test"), std::string::npos) << out;
    const auto at = out.find("lookup with");
    if (at != std::string::npos) fmt::print("{}", out.substr(at, out.find('\n', at) + 1 - at));
}

#endif

TEST(Connect, RefusedNamesTheAddress) {
    std::uint16_t port = 0;
    {
        LoopbackServer closed(nullptr);
        port = closed.port();
    }
    auto s = connectTo(loopback(), port, 1s);
    ASSERT_FALSE(s);
    const std::string refused = testing::socketCauseText(testing::Cause::connectionRefused);
    EXPECT_EQ(s.error().message(), fmt::format("dial tcp 127.0.0.1:{}: connect: {}", port, refused));
    EXPECT_FALSE(s.error().isTimeout());

    Dialer dialer{1s};
    auto d = dialer.dial("127.0.0.1", std::to_string(port));
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error().message(), fmt::format("dial tcp 127.0.0.1:{}: connect: {}", port, refused));

    // Outside loopback nothing is routed in the tests' namespace.
    auto unreachable = connectTo(*parseIP("198.51.100.7"), 43, 1s);
    ASSERT_FALSE(unreachable);
    EXPECT_TRUE(unreachable.error().message().starts_with("dial tcp 198.51.100.7:43: ")) << unreachable.error().message();
}

// The time-out never fires early: a wait for a socket is rounded up to the
// millisecond, never down. Several limits, since a wait rounded down ends
// early only when the fraction of a millisecond left outlasts the system's
// lateness in waking.
TEST(Connect, TimesOutAtTheLimit) {
    FullBacklog full;
    for (const auto limit : {300ms, 47ms, 61ms, 83ms}) {
        const auto start = Clock::now();
        auto s = connectTo(loopback(), full.server.port(), limit);
        const auto elapsed = Clock::now() - start;
        ASSERT_FALSE(s);
        EXPECT_EQ(s.error().message(), fmt::format("dial tcp 127.0.0.1:{}: i/o timeout", full.server.port()));
        EXPECT_TRUE(s.error().isTimeout());
        EXPECT_GE(elapsed, limit) << "gave up before the time-out";
        fmt::print("connect with a {} ms time-out gave up after {} us\n", limit.count(),
                   std::chrono::duration_cast<std::chrono::microseconds>(elapsed).count());
    }

    Dialer dialer{300ms};
    auto d = dialer.dial("localhost", std::to_string(full.server.port()));
    ASSERT_FALSE(d);
    EXPECT_TRUE(d.error().isTimeout()) << d.error().message();
}

TEST(Dialer, TriesTheNextAddressAndNamesLookupFailures) {
    // "localhost" may give ::1 first, where nothing listens on this port.
    LoopbackServer server(drainUntilClosed);
    Dialer dialer{2s};
    auto s = dialer.dial("localhost", std::to_string(server.port()));
    ASSERT_TRUE(s) << s.error().message();
    EXPECT_EQ(s->remoteText(), fmt::format("127.0.0.1:{}", server.port()));

    auto unknown = dialer.dial("nosuch.invalid", "43");
    ASSERT_FALSE(unknown);
    EXPECT_TRUE(unknown.error().message().starts_with("dial tcp: lookup nosuch.invalid: ")) << unknown.error().message();

    for (const char* port : {"", "http", "65536", "-1", "4 3"}) {
        auto bad = dialer.dial("127.0.0.1", port);
        ASSERT_FALSE(bad) << port;
        EXPECT_EQ(bad.error().message(), fmt::format("dial tcp: lookup tcp/{}: unknown port", port));
    }
}

TEST(Socket, ReadsEveryByteUntilThePeerCloses) {
    // Several MiB in uneven pieces, with every byte value.
    std::string payload;
    for (std::size_t i = 0; payload.size() < (5u << 20); ++i) payload.push_back(static_cast<char>(i * 131 % 256));
    LoopbackServer server([&](PeerSocket fd) {
        std::size_t sent = 0, piece = 1;
        while (sent < payload.size()) {
            const auto n = ::send(fd, payload.data() + sent, std::min(piece, payload.size() - sent), peerSendFlags);
            if (n <= 0) return;
            sent += static_cast<std::size_t>(n);
            piece = piece * 3 % 70001 + 1;
        }
    });
    auto s = connectTo(loopback(), server.port(), 1s);
    ASSERT_TRUE(s) << s.error().message();
    s->setReadDeadline(Clock::now() + 20s);
    std::string got = "kept:";
    auto r = s->readToEnd(got);
    ASSERT_TRUE(r) << r.error().message();
    ASSERT_EQ(got.size(), payload.size() + 5);
    EXPECT_TRUE(got == "kept:" + payload);
}

TEST(Socket, ReadDeadlineGivesTimeoutWithBothEnds) {
    LoopbackServer server([](PeerSocket fd) {
        ::send(fd, "partial", 7, peerSendFlags);
        drainUntilClosed(fd);
    });
    auto s = connectTo(loopback(), server.port(), 1s);
    ASSERT_TRUE(s) << s.error().message();
    const std::string local = s->localText();
    EXPECT_TRUE(local.starts_with("127.0.0.1:")) << local;
    const auto deadline = Clock::now() + 200ms;
    s->setReadDeadline(deadline);
    std::string got;
    auto r = s->readToEnd(got);
    EXPECT_GE(Clock::now(), deadline) << "the read gave up before its deadline";
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), fmt::format("read tcp {}->127.0.0.1:{}: i/o timeout", local, server.port()));
    EXPECT_TRUE(r.error().isTimeout());
    EXPECT_EQ(got, "partial");

    // Deadlines a fraction of a millisecond away from now, again and again:
    // none may pass for reached before it is.
    for (int i = 0; i < 12; ++i) {
        const auto soon = Clock::now() + std::chrono::microseconds(20000 + 997 * i);
        s->setReadDeadline(soon);
        std::string more;
        auto again = s->readToEnd(more);
        EXPECT_GE(Clock::now(), soon) << "read " << i << " gave up before its deadline";
        EXPECT_FALSE(again);
    }
}

TEST(Socket, PassedDeadlinesFailAtOnce) {
    LoopbackServer server([](PeerSocket fd) {
        ::send(fd, "ready", 5, peerSendFlags);
        drainUntilClosed(fd);
    });
    auto s = connectTo(loopback(), server.port(), 1s);
    ASSERT_TRUE(s) << s.error().message();
    std::this_thread::sleep_for(50ms);  // the peer's bytes are waiting
    s->setWriteDeadline(Clock::now() - 1ms);
    auto w = s->writeAll("query\r\n");
    ASSERT_FALSE(w);
    EXPECT_TRUE(w.error().message().starts_with("write tcp 127.0.0.1:")) << w.error().message();
    EXPECT_TRUE(w.error().message().ends_with(fmt::format("->127.0.0.1:{}: i/o timeout", server.port())));
    EXPECT_TRUE(w.error().isTimeout());

    s->setReadDeadline(Clock::now() - 1ms);
    std::string got;
    auto r = s->readToEnd(got);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().isTimeout());
    EXPECT_EQ(got, "");
}

TEST(Socket, WriteDeadlineBoundsAPeerThatDoesNotRead) {
    std::atomic<bool> release{false};
    LoopbackServer server([&](int) {
        while (!release) std::this_thread::sleep_for(10ms);
    });
    auto s = connectTo(loopback(), server.port(), 1s);
    ASSERT_TRUE(s) << s.error().message();
    s->setWriteDeadline(Clock::now() + 300ms);
    const std::string big(64u << 20, 'q');
    auto w = s->writeAll(big);
    release = true;
    ASSERT_FALSE(w);
    EXPECT_TRUE(w.error().isTimeout()) << w.error().message();
}

TEST(Socket, ResetAndSigpipeAreErrorsNotSignals) {
#ifdef _WIN32
    GTEST_SKIP() << "Wine closes a socket that lingers for 0 s gracefully, without the reset this test needs";
#endif
    initNetworking();
    LoopbackServer server([](PeerSocket fd) {
        char c;
        ::recv(fd, &c, 1, 0);
        linger l{1, 0};  // close with a reset
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&l), sizeof l);
    });
    auto s = connectTo(loopback(), server.port(), 1s);
    ASSERT_TRUE(s) << s.error().message();
    const std::string remote = fmt::format("127.0.0.1:{}", server.port());
    ASSERT_TRUE(s->writeAll("x"));
    s->setReadDeadline(Clock::now() + 5s);
    std::string got;
    auto r = s->readToEnd(got);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message().ends_with(
        fmt::format("->{}: read: {}", remote, testing::socketCauseText(testing::Cause::connectionReset))))
        << r.error().message();

    s->setWriteDeadline(Clock::now() + 5s);
    Status w;
    for (int i = 0; i < 10 && w; ++i) w = s->writeAll("more");
    ASSERT_FALSE(w);
    EXPECT_TRUE(w.error().message().starts_with("write tcp ")) << w.error().message();
}

TEST(Socket, ClosedOnEveryWayOut) {
    std::atomic<bool> sawEnd{false};
    LoopbackServer server([&](PeerSocket fd) {
        char buf[16];
        while (::recv(fd, buf, sizeof buf, 0) > 0) {
        }
        sawEnd = true;
    });
    {
        auto s = connectTo(loopback(), server.port(), 1s);
        ASSERT_TRUE(s) << s.error().message();
        Socket moved = std::move(*s);
        EXPECT_FALSE(s->valid());
        EXPECT_TRUE(moved.valid());
    }
    for (int i = 0; i < 200 && !sawEnd; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(sawEnd);
}

}  // namespace
}  // namespace hostedby::net
