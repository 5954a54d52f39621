// Child processes on POSIX systems. The test suites that run under Wine
// start none: their peers run natively, and the Windows programs are run by
// the native tests (see programCommand).

#ifndef _WIN32

#include "support/process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

// The test's own environment, copied into the child's, because posix_spawnp is given an explicit
// environment array.
extern char** environ;

namespace hostedby::testing {

namespace fs = std::filesystem;

namespace {

// Shell-style encoding: exit(3) gives 3, death by SIGTERM (15) gives 143; any other status gives
// -1.
int decodeStatus(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

}  // namespace

// Builds the file actions for descriptors 0 to 2, the argument and environment arrays and the
// signal attributes, then spawns; throws on an empty argv, a failing stdin file or a failing
// spawn.
ChildProcess::ChildProcess(const std::vector<std::string>& argv, const ProcessOptions& options) {
    if (argv.empty()) throw std::invalid_argument("ChildProcess: empty argv");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);

    fs::path stdinPath = "/dev/null";
    std::optional<fs::path> stdinTemp;
    // Stdin text goes through a temporary file that the child opens as descriptor 0, so all of it
    // is written before the child starts, whatever its length.
    if (options.stdinText) {
        char tmpl[] = "/tmp/hostedby-stdin-XXXXXX";
        int fd = mkstemp(tmpl);
        if (fd < 0) throw std::runtime_error("mkstemp failed");
        const std::string& text = *options.stdinText;
        if (::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
            ::close(fd);
            throw std::runtime_error("writing stdin file failed");
        }
        ::close(fd);
        stdinPath = tmpl;
        stdinTemp = stdinPath;
    }
    const std::string in = stdinPath.string();
    const std::string out = options.stdoutFile.empty() ? "/dev/null" : options.stdoutFile.string();
    const std::string err = options.stderrFile.empty() ? "/dev/null" : options.stderrFile.string();
    const std::string* paths[] = {&in, &out, &err};
    const int flags[] = {O_RDONLY, O_WRONLY | O_CREAT | O_TRUNC, O_WRONLY | O_CREAT | O_TRUNC};
    // For each standard descriptor: a listed `closed` entry wins over everything; otherwise stdout
    // may come from `stdoutFd`; otherwise the path is opened, outputs created or truncated with
    // mode 0644.
    for (int fd = 0; fd < 3; ++fd) {
        if (std::find(options.closed.begin(), options.closed.end(), fd) != options.closed.end()) {
            posix_spawn_file_actions_addclose(&actions, fd);
        } else if (fd == 1 && options.stdoutFd >= 0) {
            posix_spawn_file_actions_adddup2(&actions, options.stdoutFd, 1);
        } else {
            posix_spawn_file_actions_addopen(&actions, fd, paths[fd]->c_str(), flags[fd], 0644);
        }
    }
    // The directory changes in the child only; the test's own current directory stays.
    if (!options.workDir.empty()) {
        posix_spawn_file_actions_addchdir_np(&actions, options.workDir.c_str());
    }

    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    // `env` points into the strings of `envStore`, so `envStore` must live until the spawn; extra
    // entries come after the inherited ones.
    std::vector<std::string> envStore;
    for (char** e = environ; *e != nullptr; ++e) envStore.emplace_back(*e);
    for (const auto& e : options.environment) envStore.push_back(e);
    std::vector<char*> env;
    for (auto& e : envStore) env.push_back(e.data());
    env.push_back(nullptr);

    // The child hears SIGINT, SIGTERM and SIGHUP whatever this process was
    // started with (a script's background job ignores SIGINT), with no
    // signal blocked.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t defaults;
    sigemptyset(&defaults);
    for (const int s : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&defaults, s);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

    pid_t pid = -1;
    // posix_spawnp returns an error number instead of setting errno, hence strerror(rc) below.
    int rc = posix_spawnp(&pid, argv[0].c_str(), &actions, &attributes, args.data(), env.data());
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    if (stdinTemp) {
        // The child has opened it (or failed to start); the name is no longer needed.
        std::error_code ec;
        // Give the child a moment to open it before unlinking would matter:
        // posix_spawn returns after the file actions ran in the child.
        fs::remove(*stdinTemp, ec);
    }
    if (rc != 0) throw std::runtime_error("posix_spawnp " + argv[0] + ": " + std::strerror(rc));
    _pid = pid;
}

// The moved-from object gets pid -1, so its destructor and stop() leave the process alone.
ChildProcess::ChildProcess(ChildProcess&& other) noexcept : _pid(other._pid), _status(other._status) {
    other._pid = -1;
}

// The process this object held is stopped first, so assigning over it never leaves it running.
ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
    if (this != &other) {
        stop();
        _pid = other._pid;
        _status = other._status;
        other._pid = -1;
    }
    return *this;
}

ChildProcess::~ChildProcess() { stop(); }

// The first time waitpid reaps the child its status is cached, and later calls return false
// without another waitpid; a waitpid error also gives false.
bool ChildProcess::running() {
    if (_pid < 0 || _status) return false;
    int status = 0;
    pid_t r = ::waitpid(_pid, &status, WNOHANG);
    if (r == _pid) {
        _status = decodeStatus(status);
        return false;
    }
    return r == 0;
}

// Polls with WNOHANG every 5 ms, retrying on EINTR; any other waitpid error gives nullopt. Once
// the status is cached, every call returns it at once.
std::optional<int> ChildProcess::wait(std::chrono::milliseconds limit) {
    if (_pid < 0) return std::nullopt;
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!_status) {
        int status = 0;
        pid_t r = ::waitpid(_pid, &status, WNOHANG);
        if (r == _pid) {
            _status = decodeStatus(status);
            break;
        }
        if (r < 0 && errno != EINTR) return std::nullopt;
        if (std::chrono::steady_clock::now() >= end) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return _status;
}

// SIGTERM, up to 2 s of waiting, then SIGKILL and a blocking waitpid; setting pid -1 makes a
// second stop() do nothing.
void ChildProcess::stop() {
    if (_pid < 0) return;
    if (!_status) {
        ::kill(_pid, SIGTERM);
        if (!wait(std::chrono::seconds(2))) {
            ::kill(_pid, SIGKILL);
            int status = 0;
            ::waitpid(_pid, &status, 0);
            _status = decodeStatus(status);
        }
    }
    _pid = -1;
}

namespace {

// Output goes to files in a TempDir removed on return, after both are read; when the limit passes,
// `elapsed` includes the time stop() took.
RunResult runOnce(const std::vector<std::string>& argv, const fs::path& workDir, std::chrono::milliseconds limit) {
    TempDir io;
    ProcessOptions options;
    options.workDir = workDir;
    options.stdoutFile = io / "stdout";
    options.stderrFile = io / "stderr";
    const auto start = std::chrono::steady_clock::now();
    ChildProcess child(argv, options);
    RunResult result;
    // A child killed at the limit reports -1, whatever status stop() recorded.
    if (auto code = child.wait(limit)) {
        result.exitCode = *code;
    } else {
        child.stop();
        result.exitCode = -1;
    }
    result.elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    result.out = readFile(io / "stdout");
    result.err = readFile(io / "stderr");
    return result;
}

}  // namespace

RunResult runProcess(const std::vector<std::string>& argv, const fs::path& workDir,
                     std::chrono::milliseconds limit) {
    // Only one retry: a first run through Wine ending with 66 and no output is replaced by the
    // second run's result, whatever that is.
    RunResult result = runOnce(argv, workDir, limit);
    // Wine can fail to start a program at all: a system DLL's start-up fails
    // (STATUS_DLL_INIT_FAILED, 0xC0000142, whose low byte is the exit code
    // 66) before any of the program's code runs, and nothing is written. None
    // of our programs ends with that code, so such a run says nothing about
    // the program: start it once more.
    if (!argv.empty() && argv.front() == wineProgram() && result.exitCode == 66 && result.out.empty() &&
        result.err.empty()) {
        // argv[1] is the .exe path when the command came from programCommand.
        std::fprintf(stderr, "Wine did not start %s (exit code 66, nothing written): started again\n",
                     argv.size() > 1 ? argv[1].c_str() : argv[0].c_str());
        result = runOnce(argv, workDir, limit);
    }
    return result;
}

// The host is parsed again each round; a host that is no IPv4 or IPv6 literal returns false at
// once, with no name lookup. Each connect's socket is closed at once.
bool waitForPort(const std::string& host, int port, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        sockaddr_storage ss{};
        socklen_t len = 0;
        auto* v4 = reinterpret_cast<sockaddr_in*>(&ss);
        auto* v6 = reinterpret_cast<sockaddr_in6*>(&ss);
        if (inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
            v4->sin_family = AF_INET;
            v4->sin_port = htons(static_cast<uint16_t>(port));
            len = sizeof *v4;
        } else if (inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
            v6->sin6_family = AF_INET6;
            v6->sin6_port = htons(static_cast<uint16_t>(port));
            len = sizeof *v6;
        } else {
            return false;
        }
        // SOCK_CLOEXEC keeps the probe socket out of any child spawned in the meantime.
        int fd = ::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd >= 0) {
            int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&ss), len);
            ::close(fd);
            if (rc == 0) return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

// Unset or empty both mean no Windows build: this build's programs are run.
fs::path windowsBuild() {
    const char* dir = std::getenv("HOSTEDBY_TEST_WINDOWS_BUILD");
    return dir != nullptr && *dir != '\0' ? fs::path(dir) : fs::path();
}

std::vector<std::string> programCommand(const std::string& name) {
    const fs::path windows = windowsBuild();
    if (windows.empty()) return {builtProgram(name).string()};
    // For "checker": first <windows>/checker.exe, then <windows>/tests/checker.exe; when neither
    // exists, the top-level path is returned anyway.
    for (const fs::path& candidate : {windows / (name + ".exe"), windows / "tests" / (name + ".exe")}) {
        if (fs::exists(candidate)) return {wineProgram(), candidate.string()};
    }
    return {wineProgram(), (windows / (name + ".exe")).string()};
}

std::string wineProgram() { return "/usr/lib/wine/wine64"; }

// Walks up from the test executable's folder and returns the first regular file named `name`; when
// none is found (or /proc/self/exe cannot be read), the bare name, which ChildProcess then
// searches in PATH.
fs::path builtProgram(const std::string& name) {
    // Test executables live in <build>/tests; programs in <build>.
    std::error_code ec;
    fs::path self = fs::read_symlink("/proc/self/exe", ec);
    // The walk stops before the root folder itself.
    for (fs::path dir = self.parent_path(); !dir.empty() && dir != dir.root_path(); dir = dir.parent_path()) {
        if (fs::exists(dir / name) && fs::is_regular_file(dir / name)) return dir / name;
    }
    return name;
}

}  // namespace hostedby::testing

#endif  // !_WIN32
