// The real program interrupted in the middle of a run, against a scripted
// resolver and whois registries on loopback: the line that says where the
// run stopped, the report of what was found before, the exit code, and no
// name started after the interrupt (the resolver's requests tell).
//
//   resolver  https://127.0.0.1:18447/tavri: n01, n05 and n11 on the
//             marker's address, n10 and n29 (the last) never answered, the
//             rest elsewhere
//   127.0.0.12:43  the root registry, referring every address to
//   127.0.0.13:43  a registry with the marker for 198.51.100.10 alone

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <fmt/format.h>

#include <atomic>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <vector>
#include <thread>

#include "support/dohpeers.h"
#include "support/process.h"

namespace hostedby {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace testing;

std::string hex(const std::string& bytes) {
    std::string out;
    for (unsigned char c : bytes) out += fmt::format("{:02x}", c);
    return out;
}

constexpr int names = 30;

std::string nameOf(int i) { return fmt::format("n{:02}.test", i); }

// The list has an empty line after n03: from n04 on, name i stands on line
// i + 2.
std::string listText() {
    std::string text;
    for (int i = 0; i < names; ++i) text += nameOf(i) + (i == 3 ? "\n\n" : "\n");
    return text;
}

int lineOf(int i) { return i <= 3 ? i + 1 : i + 2; }

const std::string banner = "\n---------------------RESULTS---------------------\n\n";

class Interrupt : public ::testing::Test {
protected:
    // What the resolver answers, and the list.
    std::string _behaviours = R"({"n01.test.": {"action": "answer", "A": ["198.51.100.10"]},
                                   "n05.test.": {"action": "answer", "A": ["198.51.100.10"]},
                                   "n11.test.": {"action": "answer", "A": ["198.51.100.10"]},
                                   "n10.test.": {"action": "hang"},
                                   "n29.test.": {"action": "hang"},
                                   "*": {"action": "answer", "A": ["203.0.113.5"]}})";
    std::string _list = listText();

    void SetUp() override {
        const fs::path peers =
            windowsBuild().empty() ? fs::path(HOSTEDBY_INTERRUPT_DIR) : windowsBuild() / "interrupt-peers";
        fs::create_directories(peers);
        _certs = TestCertificates::make(peers);
        FakeResolver::Options options;
        options.port = 18447;
        options.behavioursJson = _behaviours;
        _resolver.emplace(_peers.path(), _certs, options);

        const std::string refer = "% root\n\nrefer:        127.0.0.13\n\nwhois:        127.0.0.13\n\n";
        const std::string marker = "inetnum:        198.51.100.0 - 198.51.100.255\nnetname:        BRISKFEN-NET\n";
        const std::string plain = "inetnum:        203.0.113.0 - 203.0.113.255\nnetname:        TEST-NET-3\n";
        writeFile(_peers / "whois.json",
                  fmt::format(R"({{"servers":[{{"host":"127.0.0.12","port":43,"replyHex":"{}"}},)"
                              R"({{"host":"127.0.0.13","port":43,"replyHex":"{}","repliesHex":{{"198.51.100.10":"{}"}}}}]}})",
                              hex(refer), hex(plain), hex(marker)));
        ProcessOptions whoisOptions;
        whoisOptions.stdoutFile = _peers / "whois.out";
        whoisOptions.stderrFile = _peers / "whois.err";
        _whois = ChildProcess({"node", std::string(HOSTEDBY_TEST_DIR) + "/addresscheck/whois/fake_whois.js",
                               (_peers / "whois.json").string(), (_peers / "queries.log").string()},
                              whoisOptions);
        for (int i = 0; i < 1000 && readFile(_peers / "whois.out").find("ready") == std::string::npos; ++i) {
            ASSERT_TRUE(_whois.running()) << readFile(_peers / "whois.err");
            std::this_thread::sleep_for(10ms);
        }
        writeFile(_work / "list.txt", _list);
    }

    // The program on the list; started with `ignored` signals ignored
    // (as nohup and a script's background jobs start programs), and with
    // standard output `stdoutFd` when one is given.
    ChildProcess start(const std::vector<int>& ignored = {}, int stdoutFd = -1) {
        ProcessOptions options;
        options.workDir = _work.path();
        options.stdoutFile = _work / "out";
        options.stdoutFd = stdoutFd;
        options.stderrFile = _work / "err";
        auto command = programCommand("hostedby_irq");
        command.push_back("list.txt");
        if (!ignored.empty()) {
            std::string traps;
            for (const int signal : ignored) traps += fmt::format("trap '' {}; ", signal);
            command.insert(command.begin(), {"sh", "-c", traps + "exec \"$0\" \"$@\""});
        }
        return ChildProcess(command, options);
    }

    // How many times the resolver was asked for each name.
    std::map<std::string, int> asked() {
        std::map<std::string, int> count;
        for (const auto& e : _resolver->requests()) ++count[e["qname"]];
        return count;
    }

    // Waits until the resolver has been asked for `name`.
    bool waitForRequest(const std::string& name, ChildProcess& child) {
        for (int i = 0; i < 3000; ++i) {
            if (asked().contains(name + ".")) return true;
            if (!child.running()) return false;
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }

    TempDir _peers;
    TempDir _work;
    TestCertificates _certs;
    std::optional<FakeResolver> _resolver;
    ChildProcess _whois;
};

std::string lineStartingWith(const std::string& log, const std::string& start) {
    const std::size_t at = log.find("\n" + start);
    if (at == std::string::npos) return "";
    return log.substr(at + 1, log.find('\n', at + 1) - at);
}

// The first interrupt: the tasks under way end as they would (n10's lookup
// runs out of attempts), no task starts after it, then one line says where
// the run stopped and the report lists what was found; the exit code is
// 128 + the signal's number.
TEST_F(Interrupt, FirstInterruptEndsTheRunWithTheReport) {
    struct Case {
        int signal;
        std::string name;
    };
    const bool wine = !windowsBuild().empty();
    // Wine turns SIGINT into the console's Ctrl+C event.
    const std::vector<Case> cases = wine ? std::vector<Case>{{SIGINT, "Ctrl+C"}}
                                         : std::vector<Case>{{SIGINT, "SIGINT"}, {SIGTERM, "SIGTERM"}, {SIGHUP, "SIGHUP"}};
    for (const auto& c : cases) {
        writeFile(_peers / "queries.log", "");
        _resolver.reset();
        SetUp();
        ChildProcess child = start();
        ASSERT_TRUE(waitForRequest("n12.test", child)) << readFile(_work / "out");
        ::kill(child.pid(), c.signal);
        const auto code = child.wait(60s);
        ASSERT_TRUE(code.has_value()) << c.name;
        EXPECT_EQ(*code, wine ? 130 : 128 + c.signal) << c.name;
        const std::string log = readFile(_work / "logfile.log");
        EXPECT_EQ(readFile(_work / "out"), log) << c.name;

        // Which names were started: every one before the first one left, none after.
        const std::map<std::string, int> requests = asked();
        int started = 0;
        while (started < names && requests.contains(nameOf(started) + ".")) ++started;
        EXPECT_GE(started, 13) << c.name;
        for (int i = started; i < names; ++i) EXPECT_FALSE(requests.contains(nameOf(i) + ".")) << nameOf(i);

        const std::string line = fmt::format(
            "Run interrupted ({}): {} of {} names inspected; the rest begin with '{}' on line {} of 'list.txt'\n",
            c.name, started, names, nameOf(started), lineOf(started));
        const std::size_t at = log.find(line);
        ASSERT_NE(at, std::string::npos) << c.name << "\n" << log;
        // Everything after the line is the report: n11 was started before the
        // interrupt and is found; n10 ended, by its attempts, before the line.
        const std::string report = log.substr(at + line.size());
        EXPECT_TRUE(report == banner + "n01.test\nn05.test\nn11.test\n" ||
                    report == banner + "n05.test\nn01.test\nn11.test\n")
            << c.name << "\n" << report;
        EXPECT_NE(lineStartingWith(log.substr(0, at), "Can't finish DNS lookup for 'n10.test': "), "") << log;
        EXPECT_EQ(log.find("Sending request 20-30"), std::string::npos) << log;
        EXPECT_EQ(readFile(_work / "err"), "");
    }
}

// A second interrupt ends the process at once: n10's lookup, still under
// way, gets no line; one line says so, then the report of what was found
// by then. The test's limit bounds the "at once".
TEST_F(Interrupt, SecondInterruptEndsAtOnceWithTheReport) {
    ChildProcess child = start();
    ASSERT_TRUE(waitForRequest("n12.test", child)) << readFile(_work / "out");
    ::kill(child.pid(), SIGINT);
    // The first is heard before the second comes; every name it left under
    // way but n10 is let end, so that the count is known.
    std::this_thread::sleep_for(300ms);
    const std::map<std::string, int> requests = asked();
    const auto ended = [&](const std::string& log) {
        for (const auto& [qname, count] : requests) {
            const std::string name = qname.substr(0, qname.size() - 1);
            if (name != "n10.test" && log.find("whois record for '" + name + "'") == std::string::npos) return false;
        }
        return true;
    };
    for (int i = 0; i < 1000 && !ended(readFile(_work / "logfile.log")); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(ended(readFile(_work / "logfile.log"))) << readFile(_work / "logfile.log");
    ASSERT_EQ(asked(), requests) << "a name started after the first interrupt";
    ::kill(child.pid(), SIGINT);
    const auto code = child.wait(60s);
    ASSERT_TRUE(code.has_value());
    EXPECT_EQ(*code, 130);
    const std::string log = readFile(_work / "logfile.log");
    EXPECT_EQ(readFile(_work / "out"), log);
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.back(), '\n');

    const std::regex second(R"(Run ended at once by a second interrupt \()" +
                            std::string(windowsBuild().empty() ? "SIGINT" : "Ctrl\\+C") +
                            R"(\): (\d+) of 30 names inspected; the rest begin with 'n10\.test' on line 12 of 'list\.txt'\n)");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(log, m, second)) << log;
    // Every name started but n10, which is left under way, has ended.
    EXPECT_GE(requests.size(), 13u);
    EXPECT_EQ(std::stoul(m[1].str()), requests.size() - 1);
    const std::string report = log.substr(static_cast<std::size_t>(m.position(0) + m.length(0)));
    EXPECT_TRUE(report == banner + "n01.test\nn05.test\nn11.test\n" ||
                report == banner + "n05.test\nn01.test\nn11.test\n")
        << report;
    EXPECT_EQ(log.find("Can't finish DNS lookup for 'n10.test'"), std::string::npos) << log;
    EXPECT_EQ(log.find("Run interrupted"), std::string::npos) << log;
}

// The report of the whole list, which an interrupt that came too late to
// stop anything, or one that the program was started to ignore, leaves as
// it is: exit code 0, no line about an interrupt.
void expectWholeRun(const std::string& log, const std::optional<int>& code, const std::string& title) {
    ASSERT_TRUE(code.has_value()) << title;
    EXPECT_EQ(*code, 0) << title << "\n" << log;
    EXPECT_EQ(log.find("Run interrupted"), std::string::npos) << title << "\n" << log;
    EXPECT_NE(lineStartingWith(log, "Can't finish DNS lookup for 'n29.test': "), "") << title << "\n" << log;
    const std::size_t at = log.find(banner);
    ASSERT_NE(at, std::string::npos) << title << "\n" << log;
    const std::string report = log.substr(at);
    std::multiset<std::string> found;
    for (std::size_t line = banner.size(); line < report.size(); line = report.find('\n', line) + 1) {
        found.insert(report.substr(line, report.find('\n', line) - line));
    }
    EXPECT_EQ(found, (std::multiset<std::string>{"n01.test", "n05.test", "n11.test"})) << title << "\n" << report;
}

// An interrupt once the last name has started stops nothing: the names
// under way end as they would (n29's lookup runs out of attempts) and the
// report is whole.
TEST_F(Interrupt, InterruptAfterTheLastStartLeavesTheRunWhole) {
    ChildProcess child = start();
    ASSERT_TRUE(waitForRequest("n29.test", child)) << readFile(_work / "out");
    ::kill(child.pid(), SIGINT);
    const auto code = child.wait(60s);
    expectWholeRun(readFile(_work / "logfile.log"), code, "SIGINT after the last start");
}

// A program started with a signal ignored (nohup, a script's background
// job) leaves it so: the signal changes nothing.
TEST_F(Interrupt, SignalsIgnoredAtStartStayIgnored) {
    if (!windowsBuild().empty()) GTEST_SKIP() << "POSIX signals";
    for (const int signal : {SIGHUP, SIGINT}) {
        const std::string title = signal == SIGHUP ? "SIGHUP ignored (nohup)" : "SIGINT ignored (background job)";
        if (signal != SIGHUP) {
            // Peers that know nothing of the run before.
            _resolver.reset();
            SetUp();
        }
        ChildProcess child = start({signal});
        ASSERT_TRUE(waitForRequest("n12.test", child)) << title;
        ::kill(child.pid(), signal);
        const auto code = child.wait(60s);
        expectWholeRun(readFile(_work / "logfile.log"), code, title);
    }
}

// Standard output a pipe of 4 KiB that nobody reads (a pager left on its
// first page): the writer of the line that fills it is stuck there with the
// log's lock. A second interrupt still ends the run at once, and
// logfile.log gets the line that says so and the report, whatever standard
// output does.
TEST_F(Interrupt, SecondInterruptRecordsTheEndingWhenStandardOutputIsStuck) {
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    ASSERT_EQ(::fcntl(fds[0], F_SETPIPE_SZ, 4096), 4096);
    ChildProcess child = start({}, fds[1]);
    ::close(fds[1]);
    // Stuck: the file holds more than the pipe (the file is written first)
    // for a while, and the run goes on no further.
    const fs::path logFile = _work / "logfile.log";
    int stuckFor = 0;
    for (int i = 0; i < 3000 && stuckFor < 50; ++i) {
        int inPipe = 0;
        ASSERT_EQ(::ioctl(fds[0], FIONREAD, &inPipe), 0);
        std::error_code ec;
        const auto inFile = fs::file_size(logFile, ec);
        stuckFor = !ec && inFile > static_cast<std::uintmax_t>(inPipe) ? stuckFor + 1 : 0;
        ASSERT_TRUE(child.running()) << readFile(logFile);
        std::this_thread::sleep_for(10ms);
    }
    ASSERT_EQ(stuckFor, 50) << "standard output never filled up\n" << readFile(logFile);
    ::kill(child.pid(), SIGINT);
    std::this_thread::sleep_for(300ms);
    ::kill(child.pid(), SIGINT);
    const auto code = child.wait(30s);
    ::close(fds[0]);
    ASSERT_TRUE(code.has_value()) << "the run did not end";
    EXPECT_EQ(*code, 130);

    const std::string log = readFile(logFile);
    const std::regex ending(R"(\nRun ended at once by a second interrupt \()" +
                            std::string(windowsBuild().empty() ? "SIGINT" : "Ctrl\\+C") +
                            R"(\): \d+ of 30 names inspected; the rest begin with 'n\d\d\.test' on line \d+ of 'list\.txt'\n)");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(log, m, ending)) << log;
    // The report follows, with every name whose marker line came before it.
    const std::string before = log.substr(0, static_cast<std::size_t>(m.position(0)));
    const std::string report = log.substr(static_cast<std::size_t>(m.position(0) + m.length(0)));
    ASSERT_TRUE(report.starts_with(banner)) << report;
    std::string expected = banner;
    const std::regex mention("Mention of 'BRISKFEN' found in whois record for '(n\\d\\d\\.test)'");
    for (auto it = std::sregex_iterator(before.begin(), before.end(), mention); it != std::sregex_iterator(); ++it) {
        expected += (*it)[1].str() + "\n";
    }
    if (expected == banner) expected += "No URLs with mentions of 'BRISKFEN' found\n";
    EXPECT_EQ(report, expected);
}

// Standard output a pipe of 4 KiB that the test reads until stop(), and
// nobody after.
class PipeReader {
public:
    explicit PipeReader(int fd) : _fd(fd), _thread([this] { run(); }) {}
    ~PipeReader() { stop(); }
    void stop() {
        _stop = true;
        if (_thread.joinable()) _thread.join();
    }
    // What it read, and then what the pipe still holds.
    std::string taken() {
        stop();
        std::string bytes = std::move(_taken);
        ::fcntl(_fd, F_SETFL, ::fcntl(_fd, F_GETFL) | O_NONBLOCK);
        char buffer[4096];
        for (ssize_t n; (n = ::read(_fd, buffer, sizeof buffer)) > 0;) bytes.append(buffer, static_cast<std::size_t>(n));
        return bytes;
    }

private:
    void run() {
        char buffer[4096];
        while (!_stop) {
            pollfd ready{_fd, POLLIN, 0};
            if (::poll(&ready, 1, 10) <= 0) continue;
            const ssize_t n = ::read(_fd, buffer, sizeof buffer);
            if (n <= 0) return;
            _taken.append(buffer, static_cast<std::size_t>(n));
        }
    }

    int _fd;
    std::atomic<bool> _stop{false};
    std::string _taken;
    std::thread _thread;
};

// Names long enough (192 bytes) that a report of 22 of them outgrows a pipe
// of 4 KiB.
constexpr int longNames = 40;

std::string longName(int i) {
    return fmt::format("{}.{}.{}.l{:02}.test", std::string(60, 'a'), std::string(60, 'b'), std::string(60, 'c'), i);
}


// The found names as the log's lines tell them, one a line, sorted.
std::multiset<std::string> mentioned(const std::string& log) {
    std::multiset<std::string> names;
    const std::regex mention("\nMention of 'BRISKFEN' found in whois record for '([^']+)'");
    for (auto it = std::sregex_iterator(log.begin(), log.end(), mention); it != std::sregex_iterator(); ++it) {
        names.insert((*it)[1].str());
    }
    return names;
}

// The names of a report after its banner; nothing when `report` is not a
// whole report of found names.
std::optional<std::multiset<std::string>> reportedNames(const std::string& report) {
    if (!report.starts_with(banner) || !report.ends_with("\n")) return std::nullopt;
    std::multiset<std::string> names;
    for (std::size_t line = banner.size(); line < report.size(); line = report.find('\n', line) + 1) {
        names.insert(report.substr(line, report.find('\n', line) - line));
    }
    return names;
}

// The ending's lines, whole, at the end of the log: the line of the first
// interrupt (when `interrupted`) and the report of every name found before
// it. Empty when they are; what is wrong otherwise.
std::string endingProblem(const std::string& log, bool interrupted) {
    std::size_t at = log.find(banner);
    if (interrupted) {
        const std::regex line(R"(\nRun interrupted \()" +
                              std::string(windowsBuild().empty() ? "SIGINT" : "Ctrl\\+C") +
                              R"(\): (\d+) of 40 names inspected; the rest begin with '([^']+)' on line (\d+) of 'list\.txt'\n)");
        std::smatch m;
        if (!std::regex_search(log, m, line)) return "no line of the first interrupt";
        const int inspected = std::stoi(m[1].str());
        if (m[2].str() != longName(inspected) || std::stoi(m[3].str()) != inspected + 1) return "the line's counts";
        at = static_cast<std::size_t>(m.position(0) + m.length(0));
        if (log.compare(at, banner.size(), banner) != 0) return "no report after the line";
        if (mentioned(log).size() != static_cast<std::size_t>(inspected)) return "names inspected but not found";
    }
    if (at == std::string::npos) return "no report";
    const auto reported = reportedNames(log.substr(at));
    if (!reported) return "the report is cut off";
    if (*reported != mentioned(log.substr(0, at))) return "the report's names differ from those found";
    if (!interrupted && reported->size() != static_cast<std::size_t>(longNames)) return "names missing";
    return "";
}

// Standard output stops taking bytes just before the main flow writes its
// last lines: a pipe of 4 KiB read until then, and nobody after (a pager
// left on its first page, a reader that stopped), with a report longer
// than the pipe. The log file gets the ending's lines and the whole report
// at once all the same, and an interrupt then ends the process within
// seconds, the file complete: after the ending of a first interrupt, and
// after the report of a run that went through.
TEST_F(Interrupt, AnInterruptEndsAnEndingThatStandardOutputHoldsUp) {
    // Every name of the list is found.
    _behaviours = R"({"*": {"action": "answer", "A": ["198.51.100.10"]}})";
    _list.clear();
    for (int i = 0; i < longNames; ++i) _list += longName(i) + "\n";
    struct Case {
        const char* title;
        // Standard output is read until this name has been asked for. The
        // lines of the names after it fit in the pipe; the report does not.
        int readUntil;
        bool firstInterrupt;
    };
    const Case cases[] = {
        {"the ending of a first interrupt", 25, true},
        {"the report of a whole run", longNames - 3, false},
    };
    const char* signalName = windowsBuild().empty() ? "SIGINT" : "Ctrl+C";
    for (const auto& c : cases) {
        _resolver.reset();
        SetUp();
        int fds[2];
        ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
        ASSERT_EQ(::fcntl(fds[0], F_SETPIPE_SZ, 4096), 4096);
        ChildProcess child = start({}, fds[1]);
        ::close(fds[1]);
        PipeReader reader(fds[0]);
        ASSERT_TRUE(waitForRequest(longName(c.readUntil), child)) << c.title;
        reader.stop();
        if (c.firstInterrupt) ::kill(child.pid(), SIGINT);

        // The ending has begun once its first line is in the file; its
        // lines all come there at once.
        const fs::path logFile = _work / "logfile.log";
        const std::string first = c.firstInterrupt ? fmt::format("\nRun interrupted ({}): ", signalName) : banner;
        for (int i = 0; i < 3000 && readFile(logFile).find(first) == std::string::npos; ++i) {
            std::this_thread::sleep_for(10ms);
        }
        ASSERT_NE(readFile(logFile).find(first), std::string::npos) << c.title << "\n" << readFile(logFile);
        for (int i = 0; i < 300 && !endingProblem(readFile(logFile), c.firstInterrupt).empty(); ++i) {
            std::this_thread::sleep_for(10ms);
        }
        EXPECT_EQ(endingProblem(readFile(logFile), c.firstInterrupt), "")
            << c.title << ": the file lacks what standard output holds up\n" << readFile(logFile);
        ASSERT_TRUE(child.running()) << c.title << ": standard output did not hold the ending up";

        const auto interrupted = std::chrono::steady_clock::now();
        ::kill(child.pid(), SIGINT);
        const auto code = child.wait(10s);
        // The process ends within about three seconds, as the docs say
        // (Wine takes a moment more to end a process).
        EXPECT_LT(std::chrono::steady_clock::now() - interrupted, windowsBuild().empty() ? 4s : 6s) << c.title;
        if (!code) {
            // The next case still runs: the process is stopped (SIGKILL in
            // the end) as the child goes.
            ADD_FAILURE() << c.title << ": the interrupt did not end the run\n" << readFile(logFile);
            ::close(fds[0]);
            continue;
        }
        EXPECT_EQ(*code, 130) << c.title;
        const std::string log = readFile(logFile);
        EXPECT_EQ(endingProblem(log, c.firstInterrupt), "") << c.title << "\n" << log;
        EXPECT_EQ(log.find("Run ended at once"), std::string::npos) << c.title << "\n" << log;
        // Standard output got the file's first lines, as far as it took them.
        const std::string out = reader.taken();
        EXPECT_LT(out.size(), log.size()) << c.title;
        EXPECT_EQ(out, log.substr(0, out.size())) << c.title;
        ::close(fds[0]);
    }
}

// A terminal for the program's standard output: the test reads what reaches
// it. Raw, so that line feeds arrive as the program wrote them.
struct Terminal {
    int master = -1;
    int slave = -1;
    Terminal() {
        master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) return;
        slave = ::open(::ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
        termios mode{};
        if (slave >= 0 && ::tcgetattr(slave, &mode) == 0) {
            ::cfmakeraw(&mode);
            ::tcsetattr(slave, TCSANOW, &mode);
        }
    }
    ~Terminal() {
        if (slave >= 0) ::close(slave);
        if (master >= 0) ::close(master);
    }
};

// What reached the terminal, taken apart: the log's bytes, and the
// sequences in their order ("push", "pop", or a title's text).
struct Taken {
    std::string text;
    std::vector<std::string> sequences;
    // Where each title stands in `text`: the log's bytes written before it.
    std::vector<std::size_t> at;
    std::string unknown;  // any other escape sequence
};

Taken takeApart(const std::string& bytes) {
    Taken t;
    const std::regex sequence("\x1b(?:\\]0;([^\x07\x1b]*)\x07|\\[22;0t|\\[23;0t)");
    std::size_t from = 0;
    for (auto it = std::sregex_iterator(bytes.begin(), bytes.end(), sequence); it != std::sregex_iterator(); ++it) {
        t.text += bytes.substr(from, static_cast<std::size_t>(it->position(0)) - from);
        from = static_cast<std::size_t>(it->position(0) + it->length(0));
        const std::string all = (*it)[0].str();
        t.sequences.push_back(all == "\x1b[22;0t" ? "push" : all == "\x1b[23;0t" ? "pop" : (*it)[1].str());
        t.at.push_back(t.text.size());
    }
    t.text += bytes.substr(from);
    if (const std::size_t esc = t.text.find('\x1b'); esc != std::string::npos) t.unknown = t.text.substr(esc, 20);
    return t;
}

// Names whose last line (found, not found, or the lookup given up) is in
// `log`.
std::size_t namesEnded(const std::string& log) {
    static const std::regex last("\n(?:Mention of 'BRISKFEN' found|No mentions of 'BRISKFEN' found) in whois record for "
                                 "'n\\d\\d\\.test'|\nCan't finish DNS lookup for 'n\\d\\d\\.test'");
    return static_cast<std::size_t>(std::distance(std::sregex_iterator(log.begin(), log.end(), last),
                                                  std::sregex_iterator()));
}

std::size_t namesFound(const std::string& log) {
    static const std::regex mention("\nMention of 'BRISKFEN' found in whois record for ");
    return static_cast<std::size_t>(std::distance(std::sregex_iterator(log.begin(), log.end(), mention),
                                                  std::sregex_iterator()));
}

// A run shows its progress in the terminal's title, and nowhere else: with
// standard output a terminal, the title before the run is saved on the
// terminal's title stack, the titles follow the run (names inspected of the
// list, names found so far, the time left), the last says it is done, and
// the title before is put back; the log's bytes reach the terminal as they
// reach logfile.log. With standard output a pipe or a file, it gets exactly
// logfile.log's bytes, no escape sequence among them.
TEST_F(Interrupt, ProgressInTheTerminalsTitleNeverInTheLog) {
    enum class Output { terminal, pipe, file };
    struct Case {
        const char* title;
        Output output;
    };
    const Case cases[] = {{"a terminal", Output::terminal}, {"a pipe", Output::pipe}, {"a file", Output::file}};
    for (const auto& c : cases) {
        // Wine's console stands between the Windows program and a terminal;
        // its title goes through the console API there (progress_test).
        if (c.output == Output::terminal && !windowsBuild().empty()) continue;
        _resolver.reset();
        SetUp();
        Terminal terminal;
        int fds[2] = {-1, -1};
        std::optional<PipeReader> reader;
        int out = -1;
        if (c.output == Output::terminal) {
            ASSERT_GE(terminal.slave, 0) << "no terminal to be had";
            out = terminal.slave;
        } else if (c.output == Output::pipe) {
            ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
            out = fds[1];
        }
        ChildProcess child = start({}, out);
        if (c.output == Output::terminal) {
            ::close(terminal.slave);
            terminal.slave = -1;
            reader.emplace(terminal.master);
        } else if (c.output == Output::pipe) {
            ::close(fds[1]);
            reader.emplace(fds[0]);
        }
        const auto code = child.wait(60s);
        ASSERT_TRUE(code.has_value()) << c.title;
        EXPECT_EQ(*code, 0) << c.title;
        const std::string log = readFile(_work / "logfile.log");
        const std::string bytes = reader ? reader->taken() : readFile(_work / "out");
        if (fds[0] >= 0) ::close(fds[0]);
        if (c.output != Output::terminal) {
            EXPECT_EQ(bytes, log) << c.title;
            EXPECT_EQ(bytes.find('\x1b'), std::string::npos) << c.title;
            continue;
        }

        const Taken t = takeApart(bytes);
        EXPECT_EQ(t.text, log) << c.title << ": the log's bytes";
        EXPECT_EQ(t.unknown, "") << c.title;
        ASSERT_GE(t.sequences.size(), 4u) << c.title << "\n" << bytes;
        EXPECT_EQ(t.sequences.front(), "push") << "the title before the run is saved first";
        EXPECT_EQ(t.sequences.back(), "pop") << "the title before the run is put back last";
        EXPECT_TRUE(bytes.ends_with("\x1b[23;0t")) << "nothing after the title is put back";
        EXPECT_EQ(t.sequences[t.sequences.size() - 2], "hostedby: done, 30 of 30 names, 3 found");
        const std::regex running(
            "hostedby: (\\d+) of 30 names, (\\d+) found, (?:about \\d+ min left|less than a minute left)");
        std::size_t lastEnded = 0;
        std::size_t lastFound = 0;
        std::set<std::size_t> foundSeen;
        for (std::size_t i = 1; i + 2 < t.sequences.size(); ++i) {
            std::smatch m;
            ASSERT_TRUE(std::regex_match(t.sequences[i], m, running)) << "title " << i << ": " << t.sequences[i];
            const std::size_t ended = std::stoul(m[1].str());
            const std::size_t found = std::stoul(m[2].str());
            EXPECT_GE(ended, lastEnded) << t.sequences[i];
            EXPECT_GE(found, lastFound) << t.sequences[i];
            // A name is counted once its lines are written: the log before
            // the title holds at least as many.
            const std::string before = t.text.substr(0, t.at[i]);
            EXPECT_LE(ended, namesEnded(before)) << t.sequences[i] << "\n" << before;
            EXPECT_LE(found, namesFound(before)) << t.sequences[i] << "\n" << before;
            lastEnded = ended;
            lastFound = found;
            foundSeen.insert(found);
        }
        EXPECT_GE(foundSeen.size(), 2u) << "the found count never rose while the run went on";
        // One title at least for each batch: a batch's start shows at once.
        EXPECT_GE(t.sequences.size(), 3u + 3u);
    }
}

// However the run ends, an interrupt or a second one, the terminal's last
// title says how, and the title before the run is put back last; the
// terminal gets the log's bytes as logfile.log does.
TEST_F(Interrupt, TheTitleBeforeIsPutBackHoweverTheRunEnds) {
    // Wine's console stands between the Windows program and a terminal.
    if (!windowsBuild().empty()) GTEST_SKIP() << "a terminal's title: the Linux build's";
    struct Case {
        const char* title;
        int interrupts;
        std::string last;  // the last title, a regular expression
        int exitCode;
    };
    const Case cases[] = {
        {"a first interrupt", 1, "hostedby: interrupted, \\d+ of 30 names, \\d+ found", 130},
        {"a second interrupt", 2, "hostedby: ended at once, \\d+ of 30 names, \\d+ found", 130},
    };
    for (const auto& c : cases) {
        writeFile(_peers / "queries.log", "");
        _resolver.reset();
        SetUp();
        Terminal terminal;
        ASSERT_GE(terminal.slave, 0) << "no terminal to be had";
        ChildProcess child = start({}, terminal.slave);
        ::close(terminal.slave);
        terminal.slave = -1;
        PipeReader reader(terminal.master);
        ASSERT_TRUE(waitForRequest("n12.test", child)) << c.title;
        for (int i = 0; i < c.interrupts; ++i) {
            if (i > 0) std::this_thread::sleep_for(300ms);
            ::kill(child.pid(), SIGINT);
        }
        const auto code = child.wait(60s);
        ASSERT_TRUE(code.has_value()) << c.title;
        EXPECT_EQ(*code, c.exitCode) << c.title;
        const std::string log = readFile(_work / "logfile.log");
        const std::string bytes = reader.taken();
        const Taken t = takeApart(bytes);
        EXPECT_EQ(t.text, log) << c.title << ": the log's bytes";
        ASSERT_GE(t.sequences.size(), 3u) << c.title << "\n" << bytes;
        EXPECT_EQ(t.sequences.front(), "push") << c.title;
        EXPECT_EQ(t.sequences.back(), "pop") << c.title << ": the title before the run is put back last";
        EXPECT_TRUE(bytes.ends_with("\x1b[23;0t")) << c.title;
        EXPECT_TRUE(std::regex_match(t.sequences[t.sequences.size() - 2], std::regex(c.last)))
            << c.title << ": " << t.sequences[t.sequences.size() - 2];
    }
}

}  // namespace
}  // namespace hostedby
