#include "driver/logfile.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <regex>
#include <thread>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>
#endif

#include "common/files.h"
#include "support/causes.h"
#include "support/process.h"

namespace hostedby {
namespace {

using testing::readFile;
using testing::TempDir;

const std::regex firstLine(
    R"(Log created at \d{4}-\d\d-\d\d \d\d:\d\d:\d\d(\.\d{0,8}[1-9])? [+-]\d{4} \S+ m=\+\d+\.\d{9}\n)");

TEST(RunLog, TimeTextHasEveryPart) {
    for (int i = 0; i < 20; ++i) {
        const std::string text = "Log created at " + runlog::currentTimeText() + "\n";
        EXPECT_TRUE(std::regex_match(text, firstLine)) << text;
    }
}

// The fraction of the second loses every trailing zero and is left out when
// it is zero; the monotonic reading always has nine digits.
TEST(RunLog, TimeTextFractionAndMonotonicReading) {
    struct Case {
        std::int64_t nanosecond;
        int offsetSeconds;
        const char* zone;
        std::int64_t sinceStart;
        const char* text;
    };
    const Case cases[] = {
        {0, 0, "UTC", 740730, "2026-12-16 04:30:37 +0000 UTC m=+0.000740730"},
        {798620331, 0, "UTC", 1, "2026-12-16 04:30:37.798620331 +0000 UTC m=+0.000000001"},
        {120000000, 19800, "IST", 2000000000, "2026-12-16 04:30:37.12 +0530 IST m=+2.000000000"},
        {100, -18000, "EST", 61123456789, "2026-12-16 04:30:37.0000001 -0500 EST m=+61.123456789"},
        {5, -12600, "NST", 0, "2026-12-16 04:30:37.000000005 -0330 NST m=+0.000000000"},
        {500000000, 3600, "CET", 999999999, "2026-12-16 04:30:37.5 +0100 CET m=+0.999999999"},
    };
    for (const auto& c : cases) {
        clock::LocalTime t;
        t.year = 2026, t.month = 12, t.day = 16, t.hour = 4, t.minute = 30, t.second = 37;
        t.nanosecond = c.nanosecond;
        t.offsetSeconds = c.offsetSeconds;
        t.zoneAbbreviation = c.zone;
        EXPECT_EQ(runlog::timeText(t, std::chrono::nanoseconds(c.sinceStart)), c.text);
    }
}

TEST(RunLog, FormattedLineGetsOneLineFeedPlainLineAlwaysOne) {
    TempDir dir;
    const auto path = (dir / "logfile.log").string();
    ASSERT_TRUE(runlog::createLog(path, true));
    runlog::printf("no line feed {}", 1);
    runlog::printf("has one {}\n", 2);
    runlog::printf("\n---------------------RESULTS---------------------\n\n");
    runlog::println("plain", 3, "x\n");
    runlog::println("Critical error:", Error("no arguments"));
    const std::string log = readFile(path);
    const auto afterFirst = log.substr(log.find('\n') + 1);
    EXPECT_EQ(afterFirst,
              "no line feed 1\nhas one 2\n\n---------------------RESULTS---------------------\n\n"
              "plain 3 x\n\nCritical error: no arguments\n");
    EXPECT_TRUE(std::regex_match(log.substr(0, log.find('\n') + 1), firstLine)) << log;
}

// The first write to the log file that fails is kept as the run's failure,
// in the system's words; a log file attached afterwards starts without it.
// (The real program on a full disk: program_test.)
TEST(RunLog, FailedWriteToTheFileIsKeptInTheSystemsWords) {
    TempDir dir;
    const auto path = dir / "readonly.log";
    testing::writeFile(path, "before\n");
    auto readOnly = files::openForReading(path.string());
    ASSERT_TRUE(readOnly) << readOnly.error().message();
    runlog::attach(*readOnly, "readonly.log", true);
    EXPECT_FALSE(runlog::fileFailure());
    runlog::printf("lost");
    const auto failure = runlog::fileFailure();
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->message(), "can't write to the log file 'readonly.log': write readonly.log: " +
                                      testing::causeText(testing::Cause::readOnlyHandle));

    const auto writable = dir / "writable.log";
    auto file = files::createForAppend(writable.string());
    ASSERT_TRUE(file) << file.error().message();
    runlog::attach(*file, "writable.log", true);
    EXPECT_FALSE(runlog::fileFailure()) << "a new log file starts without the old one's failure";
    runlog::printf("kept");
    EXPECT_FALSE(runlog::fileFailure());
    EXPECT_EQ(readFile(writable), "kept\n");
    EXPECT_EQ(readFile(path), "before\n");
    // Windows removes no folder that holds an open file.
    TempDir other;
    ASSERT_TRUE(runlog::createLog((other / "logfile.log").string(), true));
}

#ifndef _WIN32
// A writer stuck in the log file itself (here a pipe nobody reads, standing
// for a share that went away) holds the file's lock: the ending's write
// waits for it no longer than its patience, so the process can still end.
TEST(RunLog, AnEndingGivesUpOnAWriterStuckInTheFile) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    runlog::attach(files::Handle{fds[1]}, "stuck.log", true);
    std::thread writer([] { runlog::writeLine(std::string(1 << 20, 'x')); });
    // The writer is in its write once the pipe is full.
    for (int i = 0; i < 500; ++i) {
        int queued = 0;
        if (::ioctl(fds[0], FIONREAD, &queued) == 0 && queued >= 65536) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // The pipe is drained once the ending returned, or after 5 s when it
    // does not: a fault here fails the test instead of hanging it.
    std::atomic<bool> endingReturned = false;
    std::thread drain([&] {
        for (int i = 0; i < 500 && !endingReturned; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        char buffer[65536];
        while (::read(fds[0], buffer, sizeof buffer) > 0) {
        }
    });
    const bool seized = runlog::seize(std::chrono::milliseconds(100));
    EXPECT_FALSE(seized) << "the writer holds the log";
    const auto started = std::chrono::steady_clock::now();
    runlog::writeAtEnd("Run ended at once\n", seized, std::chrono::milliseconds(300));
    const auto took = std::chrono::steady_clock::now() - started;
    endingReturned = true;
    EXPECT_LT(took, std::chrono::seconds(3)) << "the ending waited on the writer stuck in the file";
    writer.join();
    // A log of its own again; the pipe's write end is closed with it, which
    // ends the drain.
    TempDir other;
    ASSERT_TRUE(runlog::createLog((other / "logfile.log").string(), true));
    drain.join();
    ::close(fds[0]);
}
#endif

TEST(RunLog, CreatesOneMissingDirectory) {
    TempDir dir;
    const auto path = (dir / "logs" / "run.log").string();
    ASSERT_TRUE(runlog::createLog(path, true));
    runlog::printf("hello");
    EXPECT_NE(readFile(path).find("\nhello\n"), std::string::npos);
    // Windows removes no folder that holds an open file: the log lets go of
    // it before the test's folder goes.
    TempDir other;
    ASSERT_TRUE(runlog::createLog((other / "logfile.log").string(), true));
}

TEST(RunLog, MissingParentDirectoryIsAnError) {
    TempDir dir;
    const auto folder = (dir / "missing" / "logs").string();
    auto made = runlog::createLog(folder + "/run.log", true);
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error().message(), "can't create a folder '" + folder + "': mkdir " + folder + ": " +
                                          testing::causeText(testing::Cause::noSuchPath));
}

TEST(RunLog, ReplacesPreviousFileAlsoReadOnly) {
    TempDir dir;
    const auto path = dir / "logfile.log";
    testing::writeFile(path, "old run\n");
    std::filesystem::permissions(path, std::filesystem::perms::owner_read);
    ASSERT_TRUE(runlog::createLog(path.string(), true));
    const std::string log = readFile(path);
    EXPECT_EQ(log.find("old run"), std::string::npos);
    EXPECT_EQ(log.rfind("Log created at ", 0), 0u);
    // The new file is an ordinary writable file.
    const auto perms = std::filesystem::status(path).permissions();
    EXPECT_NE(perms & std::filesystem::perms::owner_write, std::filesystem::perms::none);
    EXPECT_NE(perms & std::filesystem::perms::owner_read, std::filesystem::perms::none);
}

TEST(RunLog, ReplacesEmptyDirectoryButNotFullOne) {
    TempDir dir;
    const auto path = dir / "logfile.log";
    std::filesystem::create_directory(path);
    ASSERT_TRUE(runlog::createLog(path.string(), true));
    EXPECT_TRUE(std::filesystem::is_regular_file(path));

    TempDir other;
    const auto full = other / "logfile.log";
    std::filesystem::create_directories(full / "inside");
    auto made = runlog::createLog(full.string(), true);
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error().message(), "can't remove a file '" + full.string() + "': remove " + full.string() +
                                          ": " + testing::causeText(testing::Cause::notEmpty));
}

// The race the removal leaves open: something planted at the path after it,
// before the creation. The creation must refuse whatever is there, and leave
// the file it might lead to as it was. Wine cannot make symbolic links; on
// Windows the creation refuses them, and any other reparse point, as it
// refuses a file.
TEST(RunLog, CreationRefusesAnythingPlantedAtThePath) {
    struct Case {
        const char* label;
        void (*plant)(const std::filesystem::path& victim, const std::filesystem::path& path);
    };
    const Case cases[] = {
        {"file", [](const auto&, const auto& path) { testing::writeFile(path, "planted\n"); }},
        {"hard link", [](const auto& victim, const auto& path) { std::filesystem::create_hard_link(victim, path); }},
#ifndef _WIN32
        {"symbolic link", [](const auto& victim, const auto& path) { std::filesystem::create_symlink(victim, path); }},
        {"dangling symbolic link",
         [](const auto& victim, const auto& path) { std::filesystem::create_symlink(victim.string() + ".new", path); }},
#endif
    };
    for (const auto& c : cases) {
        TempDir dir;
        const auto victim = dir / "elsewhere.txt";
        testing::writeFile(victim, "keep me\n");
        const auto path = dir / "logfile.log";
        c.plant(victim, path);
        auto created = files::createForAppend(path.string());
        ASSERT_FALSE(created) << c.label;
        EXPECT_EQ(created.error().message(),
                  "open " + path.string() + ": " + testing::causeText(testing::Cause::fileExists))
            << c.label;
        EXPECT_EQ(readFile(victim), "keep me\n") << c.label;
        EXPECT_FALSE(std::filesystem::exists(victim.string() + ".new")) << c.label;
    }
}

#ifndef _WIN32
// What a previous run or someone else left at the path goes, and is not
// written through.
TEST(RunLog, LinksAtLogPathAreReplacedNotFollowed) {
    for (const bool symbolic : {true, false}) {
        TempDir dir;
        const auto target = dir / "elsewhere.txt";
        testing::writeFile(target, "keep me\n");
        const auto path = dir / "logfile.log";
        if (symbolic) {
            std::filesystem::create_symlink(target, path);
        } else {
            std::filesystem::create_hard_link(target, path);
        }
        ASSERT_TRUE(runlog::createLog(path.string(), true));
        EXPECT_EQ(readFile(target), "keep me\n");
        EXPECT_FALSE(std::filesystem::is_symlink(path));
        EXPECT_EQ(std::filesystem::hard_link_count(path), 1u);
        EXPECT_EQ(readFile(path).rfind("Log created at ", 0), 0u);
    }
}
#endif

struct DirCase {
    const char* path;
    const char* dir;
    friend void PrintTo(const DirCase& c, std::ostream* os) { *os << c.path; }
};

class DirectoryPart : public ::testing::TestWithParam<DirCase> {};

TEST_P(DirectoryPart, BothSeparatorsCountAndPathIsCleaned) {
    std::string expected = GetParam().dir;
#ifdef _WIN32
    // The cleaned form uses the platform's own separator.
    std::replace(expected.begin(), expected.end(), '/', '\\');
#endif
    EXPECT_EQ(files::directoryPart(GetParam().path), expected) << GetParam().path;
}

INSTANTIATE_TEST_SUITE_P(Paths, DirectoryPart,
                         ::testing::Values(DirCase{"logfile.log", "."}, DirCase{"logs/run.log", "logs"},
                                           DirCase{"logs\\run.log", "logs"}, DirCase{"a/b\\c.log", "a/b"},
                                           DirCase{"a//b/../c/x.log", "a/c"}, DirCase{"./x.log", "."},
                                           DirCase{"a/../x.log", "."}, DirCase{"/x.log", "/"},
                                           DirCase{"../up/x.log", "../up"}, DirCase{"C:\\logs\\x.log", "C:/logs"},
                                           DirCase{"C:x.log", "C:."}),
                         [](const auto& info) { return "case" + std::to_string(info.index); });

}  // namespace
}  // namespace hostedby
