// The real program, run in a fresh working directory, checked byte for byte
// where the output is fixed. These builds have nowhere to resolve names, so
// each task fails at once; the tests look at the driver's own lines.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <regex>

#include <fmt/format.h>

#include "support/process.h"

namespace hostedby {
namespace {

using testing::readFile;
using testing::runProcess;
using testing::TempDir;
using testing::writeFile;

const std::regex firstLine(
    R"(Log created at \d{4}-\d\d-\d\d \d\d:\d\d:\d\d(\.\d{0,8}[1-9])? [+-]\d{4} \S+ m=\+\d+\.\d{9}\n)");
const std::regex startPrefix(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d )");

std::string afterFirstLine(const std::string& text) { return text.substr(text.find('\n') + 1); }

std::string listOf(int n) {
    std::string text;
    for (int i = 0; i < n; ++i) text += "name" + std::to_string(i) + ".test\n";
    return text;
}

// The driver's own lines: everything but the tasks' messages.
std::string driverLines(const std::string& log) {
    std::string out;
    std::size_t pos = 0;
    while (pos < log.size()) {
        std::size_t end = log.find('\n', pos);
        if (end == std::string::npos) end = log.size() - 1;
        std::string line = log.substr(pos, end - pos + 1);
        pos = end + 1;
        if (line.rfind("Can't ", 0) == 0 || line.rfind("ERROR ", 0) == 0) continue;
        out += line;
    }
    return out;
}

struct Run {
    testing::RunResult result;
    std::string log;
};

Run run(const TempDir& dir, const std::string& program, std::vector<std::string> args) {
    const auto command = testing::programCommand(program);
    args.insert(args.begin(), command.begin(), command.end());
    Run r;
    r.result = runProcess(args, dir.path());
    r.log = readFile(dir / "logfile.log");
    return r;
}

TEST(Program, NoArgument) {
    TempDir dir;
    writeFile(dir / "logfile.log", "previous run\n");
    auto r = run(dir, "hostedby_drv", {});
    EXPECT_EQ(r.result.exitCode, 1);
    EXPECT_TRUE(std::regex_match(r.log.substr(0, r.log.find('\n') + 1), firstLine)) << r.log;
    EXPECT_EQ(afterFirstLine(r.log), "Critical error: no arguments\n");
    EXPECT_EQ(r.result.out, r.log);
    // How to use it, after the fatal line and never in the log.
    EXPECT_EQ(r.result.err, "Usage: hostedby LIST (LIST: a text file with one domain name per line)\n");
}

TEST(Program, MissingList) {
    TempDir dir;
    auto r = run(dir, "hostedby_drv", {"names.txt", "ignored", "also ignored"});
    EXPECT_EQ(r.result.exitCode, 1);
    EXPECT_EQ(afterFirstLine(r.log),
              "Critical error: can't read file: can't open a file 'names.txt': open names.txt: " +
                  testing::platformText("No such file or directory", "File not found.") +
                  "\n");
    EXPECT_EQ(r.result.out, r.log);
}

TEST(Program, EmptyListsEndTheRun) {
    for (const std::string& bytes : {std::string(), std::string("\n\n"), std::string("\r\n\r\n\n")}) {
        TempDir dir;
        writeFile(dir / "list.txt", bytes);
        auto r = run(dir, "hostedby_drv", {"list.txt"});
        EXPECT_EQ(r.result.exitCode, 1);
        EXPECT_EQ(afterFirstLine(r.log), "Critical error: no urls to check\n");
        EXPECT_EQ(r.result.out, r.log);
    }
}

TEST(Program, PreviousLogReplacedAlsoReadOnly) {
    TempDir dir;
    writeFile(dir / "logfile.log", "previous run\n");
    std::filesystem::permissions(dir / "logfile.log", std::filesystem::perms::owner_read);
    writeFile(dir / "list.txt", "");
    auto r = run(dir, "hostedby_drv", {"list.txt"});
    EXPECT_EQ(r.result.exitCode, 1);
    EXPECT_EQ(r.log.find("previous run"), std::string::npos);
    EXPECT_EQ(r.log.rfind("Log created at ", 0), 0u);
}

TEST(Program, LogThatCannotBeCreatedGoesToStandardError) {
    // A directory that is not empty cannot be removed, whoever runs the test.
    TempDir dir;
    std::filesystem::create_directories(dir / "logfile.log" / "inside");
    auto r = run(dir, "hostedby_drv", {"list.txt"});
    EXPECT_EQ(r.result.exitCode, 1);
    EXPECT_EQ(r.result.out, "");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(r.result.err, m, startPrefix)) << r.result.err;
    EXPECT_EQ(m.position(0), 0);
    EXPECT_EQ(r.result.err.substr(m.length(0)),
              "Critical error: can't remove a file 'logfile.log': remove logfile.log: " +
                  testing::platformText("Directory not empty", "Directory is not empty.") + "\n");

    // A working directory where nothing can be created (root may write
    // anywhere on disk, but not in sysfs).
    TempDir io;
    testing::ProcessOptions options;
    options.workDir = "/sys";
    options.stdoutFile = io / "out";
    options.stderrFile = io / "err";
    auto command = testing::programCommand("hostedby_drv");
    command.push_back("list.txt");
    testing::ChildProcess child(command, options);
    EXPECT_EQ(child.wait(), 1);
    const std::string err = readFile(io / "err");
    ASSERT_TRUE(std::regex_search(err, m, startPrefix)) << err;
    EXPECT_EQ(m.position(0), 0);
    EXPECT_EQ(err.substr(m.length(0)).rfind("Critical error: can't create a file 'logfile.log': open logfile.log: ", 0),
              0u)
        << err;
    EXPECT_EQ(err.back(), '\n');
    EXPECT_EQ(readFile(io / "out"), "");
}

TEST(Program, BatchLinesAndReport) {
    struct Case {
        const char* program;
        int names;
        std::string lines;
    };
    const std::string report = "\n---------------------RESULTS---------------------\n\nNo URLs with mentions of 'BRISKFEN' found\n";
    const Case cases[] = {
        {"hostedby_drv", 1, "Sending request 0-10\n"},
        {"hostedby_drv", 10, "Sending request 0-10\n"},
        {"hostedby_drv", 11, "Sending request 0-10\nSending request 10-20\n"},
        {"hostedby_drv", 20, "Sending request 0-10\nSending request 10-20\n"},
        {"hostedby_drv_t1", 3, "Sending request 0-1\nSending request 1-2\nSending request 2-3\n"},
    };
    for (const auto& c : cases) {
        TempDir dir;
        writeFile(dir / "list.txt", listOf(c.names));
        auto r = run(dir, c.program, {"list.txt"});
        EXPECT_EQ(r.result.exitCode, 0) << c.names;
        EXPECT_EQ(driverLines(afterFirstLine(r.log)), c.lines + report) << c.program << " " << c.names;
        EXPECT_EQ(r.result.out, r.log);
        std::printf("%s, %d names: %lld ms\n", c.program, c.names, static_cast<long long>(r.result.elapsed.count()));
    }
}

// A name whose task ends by an exception (memory, say) is not lost in
// silence: it gets its own line, the report still comes, and the run ends
// with a fatal line that counts such names and exit code 1.
TEST(Program, NameThatCouldNotBeInspectedFailsTheRunAfterTheReport) {
    TempDir dir;
    writeFile(dir / "list.txt", "found.test\noom.test\nother.test\n");
    auto r = run(dir, "hostedby_faulty", {"list.txt"});
    EXPECT_EQ(r.result.exitCode, 1);
    EXPECT_EQ(afterFirstLine(r.log),
              "Sending request 0-10\n"
              "Can't finish inspection for 'oom.test': std::bad_alloc\n"
              "\n---------------------RESULTS---------------------\n\n"
              "found.test\n"
              "Critical error: could not inspect 1 of 3 names\n");
    EXPECT_EQ(r.result.out, r.log);

    writeFile(dir / "list.txt", "oom.test\n");
    r = run(dir, "hostedby_faulty", {"list.txt"});
    EXPECT_EQ(r.result.exitCode, 1);
    EXPECT_TRUE(r.log.ends_with("No URLs with mentions of 'BRISKFEN' found\n"
                                "Critical error: could not inspect 1 of 1 name\n"))
        << r.log;
}

// The first line's offset and zone come from the platform's zone rules,
// the offset's sign counted east of UTC: zones east and west of UTC and one
// with a half-hour offset, none with daylight time. Under Wine the zone is
// the first Windows zone whose rules match TZ's.
TEST(Program, FirstLineShowsTheLocalZone) {
    struct Case {
        const char* tz;
        std::string linux, windows;
    };
    const Case cases[] = {
        {"Asia/Kolkata", "+0530 IST", "+0530 IST"},
        {"IST-5:30", "+0530 IST", "+0530 IST"},
        {"America/Phoenix", "-0700 MST", "-0700 MST"},
        {"EST5", "-0500 EST", "-0500 EST"},
        {"Asia/Tokyo", "+0900 JST", "+0900 JST"},
        {"Australia/Darwin", "+0930 ACST", "+0930 ACST"},
    };
    const std::regex first(R"(Log created at \d{4}-\d\d-\d\d \d\d:\d\d:\d\d(\.\d+)? (\S+ \S+) m=\S+\n)");
    for (const auto& c : cases) {
        TempDir dir;
        testing::ProcessOptions options;
        options.workDir = dir.path();
        options.stdoutFile = dir / "out";
        options.environment = {std::string("TZ=") + c.tz};
        testing::ChildProcess child(testing::programCommand("hostedby_drv"), options);
        EXPECT_EQ(child.wait(), 1);
        const std::string log = readFile(dir / "logfile.log");
        std::smatch m;
        const std::string line = log.substr(0, log.find('\n') + 1);
        ASSERT_TRUE(std::regex_match(line, m, first)) << line;
        EXPECT_EQ(m[2].str(), testing::platformText(c.linux, c.windows)) << c.tz;
    }
}

TEST(Program, QuietWritesNothingToStandardOutput) {
    TempDir dir;
    writeFile(dir / "list.txt", listOf(2));
    auto r = run(dir, "hostedby_drv_quiet", {"list.txt"});
    EXPECT_EQ(r.result.exitCode, 0);
    EXPECT_EQ(r.result.out, "");
    EXPECT_EQ(r.result.err, "");
    EXPECT_NE(r.log.find("Sending request 0-10\n"), std::string::npos);
    EXPECT_NE(r.log.find("No URLs with mentions of 'BRISKFEN' found\n"), std::string::npos);

    writeFile(dir / "list.txt", "");
    r = run(dir, "hostedby_drv_quiet", {});
    EXPECT_EQ(r.result.exitCode, 1);
    EXPECT_EQ(r.result.out, "");
    EXPECT_EQ(afterFirstLine(r.log), "Critical error: no arguments\n");
}

TEST(Program, LongLineEndsTheRunInsteadOfDroppingNames) {
    TempDir dir;
    writeFile(dir / "list.txt", "a.test\nb.test\n" + std::string(70000, 'x') + "\nc.test\n");
    auto r = run(dir, "hostedby_drv", {"list.txt"});
    EXPECT_EQ(r.result.exitCode, 1);
    EXPECT_EQ(afterFirstLine(r.log),
              "Critical error: can't read file: can't read a file 'list.txt': line 3 is longer than 65535 bytes\n");

    std::filesystem::create_directory(dir / "folder");
    r = run(dir, "hostedby_drv", {"folder"});
    EXPECT_EQ(r.result.exitCode, 1);
    EXPECT_EQ(afterFirstLine(r.log),
              testing::platformText(
                  "Critical error: can't read file: can't read a file 'folder': read folder: Is a directory\n",
                  "Critical error: can't read file: can't open a file 'folder': open folder: Access denied.\n"));
}

// A console that fails or goes away does not cost the log file its lines,
// and a broken pipe does not end the run.
TEST(Program, FailingStandardOutputKeepsTheLogFileWhole) {
    TempDir dir;
    writeFile(dir / "list.txt", listOf(3));
    const auto command = testing::programCommand("hostedby_drv");
    std::string quoted;
    for (const auto& word : command) quoted += "'" + word + "' ";

    // Writes to /dev/full fail with "no space left".
    TempDir io;
    testing::ProcessOptions options;
    options.workDir = dir.path();
    options.stdoutFile = "/dev/full";
    options.stderrFile = io / "err";
    auto withList = command;
    withList.push_back("list.txt");
    testing::ChildProcess full(withList, options);
    EXPECT_EQ(full.wait(), 0);
    std::string log = readFile(dir / "logfile.log");
    EXPECT_NE(log.find("Sending request 0-10\n"), std::string::npos);
    EXPECT_NE(log.find("No URLs with mentions of 'BRISKFEN' found\n"), std::string::npos);

    // The reader of the pipe quits at once: every write to it after that
    // raises SIGPIPE / EPIPE.
    auto r = runProcess({"bash", "-c", quoted + "list.txt | true; exit ${PIPESTATUS[0]}"}, dir.path());
    EXPECT_EQ(r.exitCode, 0) << r.err;
    log = readFile(dir / "logfile.log");
    EXPECT_EQ(driverLines(afterFirstLine(log)),
              "Sending request 0-10\n\n---------------------RESULTS---------------------\n\n"
              "No URLs with mentions of 'BRISKFEN' found\n");
}

const std::string noneFound =
    "\n---------------------RESULTS---------------------\n\nNo URLs with mentions of 'BRISKFEN' found\n";

// Started without a standard stream (`hostedby list.txt >&-`), the program
// opens nothing in its place: the log file would get every line twice if it
// took descriptor 1, once as the file and once as standard output.
TEST(Program, ClosedStandardStreamsLeaveTheLogFileAlone) {
    const std::vector<std::vector<int>> closedSets{{1}, {0}, {2}, {0, 1, 2}};
    for (const auto& closed : closedSets) {
        std::string label = "closed:";
        for (const int fd : closed) label += " " + std::to_string(fd);
        if (closed.size() == 3 && !testing::windowsBuild().empty()) {
            // Wine itself, started without all three, gets its connection to
            // the Wine server on one of them, and the Windows program's
            // standard output then writes into that connection: a fault of
            // Wine's, which a Windows machine does not have.
            std::printf("%s: not under Wine\n", label.c_str());
            continue;
        }
        for (const bool withList : {true, false}) {
            TempDir dir;
            writeFile(dir / "list.txt", listOf(2));
            testing::ProcessOptions options;
            options.workDir = dir.path();
            options.closed = closed;
            auto command = testing::programCommand("hostedby_drv");
            if (withList) command.push_back("list.txt");
            testing::ChildProcess child(command, options);
            EXPECT_EQ(child.wait(), withList ? 0 : 1) << label;
            const std::string log = readFile(dir / "logfile.log");
            EXPECT_TRUE(std::regex_match(log.substr(0, log.find('\n') + 1), firstLine)) << label << "\n" << log;
            EXPECT_EQ(driverLines(afterFirstLine(log)),
                      withList ? "Sending request 0-10\n" + noneFound : "Critical error: no arguments\n")
                << label;
        }
    }
}

// A log file that can take no more: a disk of 4 KiB (tmpfs, in a mount
// namespace of the run's own) and names whose lines are longer than that.
// The run goes on to standard output, says so on standard error at once,
// and ends after the report with a fatal line there and on standard error,
// and exit code 1. The file holds what fitted, and nothing after it. A quiet
// run writes both lines to standard error alone.
TEST(Program, FullLogFileFailsTheRunAfterTheReport) {
    if (!testing::windowsBuild().empty()) {
        // The Wine server creates the program's files, outside the run's
        // mount namespace. The Windows build's write failures are checked
        // in-process instead (RunLog.FailedWriteToTheFileIsKeptInTheSystemsWords).
        GTEST_SKIP() << "the Wine server creates the program's files outside the run's mount namespace";
    }
    for (const bool quiet : {false, true}) {
        TempDir dir;
        std::filesystem::create_directory(dir / "disk");
        // A label of more than 63 bytes is never sent: each name fails at
        // once, with lines that quote it.
        writeFile(dir / "list.txt", std::string(1500, 'a') + ".test\n" + std::string(1500, 'b') + ".test\n");
        std::string command;
        for (const auto& word : testing::programCommand(quiet ? "hostedby_drv_quiet" : "hostedby_drv")) {
            command += "'" + word + "' ";
        }
        const std::string script = fmt::format(
            "mount -t tmpfs -o size=4k tmpfs '{0}/disk' || exit 97; cd '{0}/disk' || exit 97; "
            "{1}'{0}/list.txt' >'{0}/out' 2>'{0}/err'; status=$?; cp logfile.log '{0}/log'; exit $status",
            dir.path().string(), command);
        const auto r = runProcess({"unshare", "-m", "sh", "-c", script});
        if (r.exitCode == 97 || (r.exitCode == 1 && !std::filesystem::exists(dir / "out"))) {
            GTEST_SKIP() << "no tmpfs in a mount namespace of its own here (the tests run as root): " << r.err;
        }
        EXPECT_EQ(r.exitCode, 1) << r.err;
        const std::string failure = "can't write to the log file 'logfile.log': write logfile.log: " +
                                    testing::platformText("No space left on device", "Disk full.");
        EXPECT_EQ(readFile(dir / "err"), "C" + failure.substr(1) + "\nCritical error: " + failure + "\n");
        const std::string out = readFile(dir / "out");
        const std::string log = readFile(dir / "log");
        EXPECT_GT(log.size(), 0u);
        if (quiet) {
            EXPECT_EQ(out, "");
            EXPECT_TRUE(std::regex_match(log.substr(0, log.find('\n') + 1), firstLine)) << log.substr(0, 200);
            continue;
        }
        EXPECT_TRUE(std::regex_match(out.substr(0, out.find('\n') + 1), firstLine)) << out.substr(0, 200);
        EXPECT_EQ(driverLines(afterFirstLine(out)),
                  "Sending request 0-10\n" + noneFound + "Critical error: " + failure + "\n");
        EXPECT_LT(log.size(), out.size());
        EXPECT_TRUE(out.starts_with(log)) << "the file is not what standard output got first";
        std::printf("the log file took %zu of the %zu bytes of the run\n", log.size(), out.size());
    }
}

TEST(Program, ManyThreadsLoggingAtOnceKeepLinesWholeAndInOrder) {
    TempDir dir;
    auto r = runProcess(testing::programCommand("hostedby_logstress"), dir.path());
    ASSERT_EQ(r.exitCode, 0);
    const std::string log = readFile(dir / "logfile.log");
    EXPECT_EQ(r.out, log) << "standard output and the file differ";
    const std::regex whole(R"(T(\d+) L(\d+) ([a-z]*) END)");
    std::size_t pos = log.find('\n') + 1;
    int lines = 0;
    while (pos < log.size()) {
        const std::size_t end = log.find('\n', pos);
        ASSERT_NE(end, std::string::npos);
        const std::string line = log.substr(pos, end - pos);
        std::smatch m;
        ASSERT_TRUE(std::regex_match(line, m, whole)) << "cut line: " << line.substr(0, 80);
        const char expected = static_cast<char>('a' + std::stoi(m[1]));
        EXPECT_EQ(m[3].str().find_first_not_of(expected), std::string::npos);
        pos = end + 1;
        ++lines;
    }
    EXPECT_EQ(lines, 16 * 300);
}

// ---- Start-up without standard streams.

// A standard stream the program starts without is opened on /dev/null, so
// that nothing it opens later (the log file first) takes its descriptor and
// gets what is written to that stream. The list is a named pipe, which the
// program opens after its log file: while the test holds the pipe open and
// writes nothing, the program waits, and its descriptors are there to see.
TEST(Program, ClosedStandardStreamsAreOpenedOnDevNull) {
    if (!testing::windowsBuild().empty()) GTEST_SKIP() << "descriptors 0 to 2 are the POSIX build's";
    for (const std::vector<int>& closed : {std::vector<int>{2}, {1}, {0}, {0, 1, 2}}) {
        TempDir dir;
        const std::filesystem::path list = dir / "list.txt";
        ASSERT_EQ(::mkfifo(list.c_str(), 0600), 0);
        testing::ProcessOptions options;
        options.workDir = dir.path();
        options.closed = closed;
        auto command = testing::programCommand("hostedby_drv");
        command.push_back("list.txt");
        testing::ChildProcess child(command, options);
        // Returns once the program has opened the list for reading.
        const int writer = ::open(list.c_str(), O_WRONLY | O_CLOEXEC);
        ASSERT_GE(writer, 0);
        for (const int fd : closed) {
            std::error_code ec;
            const auto target = std::filesystem::read_symlink(fmt::format("/proc/{}/fd/{}", child.pid(), fd), ec);
            EXPECT_EQ(target, "/dev/null") << "descriptor " << fd << (ec ? ": " + ec.message() : "");
        }
        const std::string names = listOf(2);
        EXPECT_EQ(::write(writer, names.data(), names.size()), static_cast<ssize_t>(names.size()));
        ::close(writer);
        EXPECT_EQ(child.wait(), 0);
        EXPECT_EQ(driverLines(afterFirstLine(readFile(dir / "logfile.log"))), "Sending request 0-10\n" + noneFound);
    }
}

}  // namespace
}  // namespace hostedby
