// Interrupts on POSIX systems: SIGINT, SIGTERM and SIGHUP.

#ifndef _WIN32

#include "common/interrupt.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <thread>

#include <fmt/format.h>

namespace hostedby::interrupt {

namespace {

constexpr int signals[] = {SIGINT, SIGTERM, SIGHUP};

// The write end of the pipe through which the handler records a signal; set
// before any handler is installed.
volatile sig_atomic_t wakeFd = -1;

const char* signalName(int number) {
    switch (number) {
        case SIGINT: return "SIGINT";
        case SIGTERM: return "SIGTERM";
        case SIGHUP: return "SIGHUP";
        default: return "signal";
    }
}

// All it does is record the signal: its number as one byte into the pipe
// (write() is async-signal-safe). A pipe that is full (thousands of signals
// not yet read) drops the byte; those before it already tell.
extern "C" void onSignal(int number) {
    const int saved = errno;
    const unsigned char byte = static_cast<unsigned char>(number);
    [[maybe_unused]] const ssize_t n = ::write(wakeFd, &byte, 1);
    errno = saved;
}

sigset_t signalSet() {
    sigset_t set;
    sigemptyset(&set);
    for (const int s : signals) sigaddset(&set, s);
    return set;
}

void watch(int readFd, const Handler& handler) {
    // This thread alone takes the signals; every other one blocks them.
    const sigset_t set = signalSet();
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    int count = 0;
    for (;;) {
        // Waiting in poll() rather than in read(): ThreadSanitizer runs a
        // signal handler at once only while its thread waits in a call it
        // knows to block (poll is one, read is not); otherwise it defers the
        // handler to the thread's next call, and this thread, waiting for
        // the handler's byte, would never make one.
        pollfd ready{readFd, POLLIN, 0};
        if (::poll(&ready, 1, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        unsigned char byte = 0;
        const ssize_t n = ::read(readFd, &byte, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        ++count;
        handler(Notice{count, Kind::stop, 128 + byte, signalName(byte)});
    }
}

}  // namespace

Status install(Handler handler) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return fail(fmt::format("pipe: {}", std::strerror(errno)));
    ::fcntl(fds[1], F_SETFL, ::fcntl(fds[1], F_GETFL) | O_NONBLOCK);
    wakeFd = fds[1];

    // Blocked here first, so that the threads started from now on (the
    // tasks' and the libraries') inherit the block.
    const sigset_t set = signalSet();
    sigset_t previous;
    pthread_sigmask(SIG_BLOCK, &set, &previous);
    struct sigaction action{};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    struct sigaction before[std::size(signals)]{};
    for (std::size_t i = 0; i < std::size(signals); ++i) {
        ::sigaction(signals[i], nullptr, &before[i]);
        // Ignored at start (nohup, a background job of a script): the one
        // who started the program wants it so.
        if (before[i].sa_handler == SIG_IGN) continue;
        ::sigaction(signals[i], &action, nullptr);
    }
    try {
        std::thread(watch, fds[0], std::move(handler)).detach();
    } catch (const std::system_error& e) {
        for (std::size_t i = 0; i < std::size(signals); ++i) ::sigaction(signals[i], &before[i], nullptr);
        pthread_sigmask(SIG_SETMASK, &previous, nullptr);
        ::close(fds[0]);
        ::close(fds[1]);
        wakeFd = -1;
        return fail(fmt::format("can't start the thread that hears interrupts: {}", e.what()));
    }
    return {};
}

}  // namespace hostedby::interrupt

#endif  // !_WIN32
