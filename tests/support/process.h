#pragma once

// Child processes for tests: servers started by a test (always stopped when
// the object goes away) and runs of the program itself with captured output.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace hostedby::testing {

struct ProcessOptions {
    std::filesystem::path workDir;        // empty: the current directory
    std::filesystem::path stdoutFile;     // empty: /dev/null
    std::filesystem::path stderrFile;     // empty: /dev/null
    std::optional<std::string> stdinText; // nullopt: /dev/null
    // Extra environment entries ("NAME=value") on top of the test's own.
    std::vector<std::string> environment;
    // Standard descriptors (0, 1, 2) the process starts without: closed
    // instead of opened as above.
    std::vector<int> closed;
    // A descriptor of the test's (a pipe's write end) that becomes the
    // process's standard output in place of `stdoutFile`; -1 for none.
    int stdoutFd = -1;
};

class ChildProcess {
public:
    ChildProcess() = default;
    // Starts `argv[0]` (searched in PATH when it has no slash).
    ChildProcess(const std::vector<std::string>& argv, const ProcessOptions& options = {});
    ChildProcess(ChildProcess&& other) noexcept;
    ChildProcess& operator=(ChildProcess&& other) noexcept;
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    // Stops the process (SIGTERM, then SIGKILL after 2 s) and reaps it.
    ~ChildProcess();

    int pid() const { return _pid; }
    bool running();
    // Waits for the process to end; the exit code, 128+signal when killed by
    // a signal, or nullopt when it is still running after `limit` (then it is
    // left running).
    std::optional<int> wait(std::chrono::milliseconds limit = std::chrono::minutes(5));
    void stop();

private:
    int _pid = -1;
    std::optional<int> _status;
};

struct RunResult {
    int exitCode = -1;  // -1: did not end within the limit (it was killed)
    std::string out;
    std::string err;
    std::chrono::milliseconds elapsed{0};
};

// Runs a command to its end (killing it after `limit`) and returns its exit
// code and what it wrote.
RunResult runProcess(const std::vector<std::string>& argv, const std::filesystem::path& workDir = {},
                     std::chrono::milliseconds limit = std::chrono::minutes(5));

// A fresh directory under the system's temp directory, removed with its
// contents when the object goes away.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return _path; }
    std::filesystem::path operator/(const std::string& name) const { return _path / name; }

private:
    std::filesystem::path _path;
};

std::string readFile(const std::filesystem::path& path);
void writeFile(const std::filesystem::path& path, const std::string& bytes);

// Waits until something accepts TCP connections on host:port (IPv4 or IPv6
// literal), up to `limit`. True when it does.
bool waitForPort(const std::string& host, int port, std::chrono::milliseconds limit = std::chrono::seconds(10));

// Path of a built program next to the test executables' build tree.
std::filesystem::path builtProgram(const std::string& name);

// The folder of a Windows build whose programs the tests run instead of this
// build's (environment HOSTEDBY_TEST_WINDOWS_BUILD), or empty.
std::filesystem::path windowsBuild();
// The command that runs program `name`: this build's, or the Windows build's
// NAME.exe through Wine.
std::vector<std::string> programCommand(const std::string& name);
std::string wineProgram();
// Where the program's error texts quote the platform's description of a
// cause: Linux's words, or the Windows programs' under Wine (Wine's wording
// of Windows' codes, "File not found." for ERROR_FILE_NOT_FOUND).
inline std::string platformText(const std::string& linux, const std::string& windows) {
    return windowsBuild().empty() ? linux : windows;
}

}  // namespace hostedby::testing
