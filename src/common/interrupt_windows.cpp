// Interrupts on Windows: the console's control events. Windows runs the
// control handler on a thread of its own; it queues the event for our
// thread, which calls the program's handler.

#ifdef _WIN32

#include "common/interrupt.h"

#include <windows.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

namespace hostedby::interrupt {

namespace {

struct Queue {
    std::mutex lock;
    std::condition_variable changed;
    std::deque<DWORD> events;
    int received = 0;
    int handled = 0;
};

Queue& queue() {
    static Queue q;
    return q;
}

Notice noticeOf(DWORD event, int count) {
    switch (event) {
        case CTRL_C_EVENT: return Notice{count, Kind::stop, 130, "Ctrl+C"};
        case CTRL_BREAK_EVENT: return Notice{count, Kind::stop, 130, "Ctrl+Break"};
        case CTRL_CLOSE_EVENT: return Notice{count, Kind::close, 130, "console window closed"};
        case CTRL_LOGOFF_EVENT: return Notice{count, Kind::close, 130, "logoff"};
        default: return Notice{count, Kind::close, 130, "shutdown"};
    }
}

BOOL WINAPI onControl(DWORD event) {
    if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT && event != CTRL_CLOSE_EVENT &&
        event != CTRL_LOGOFF_EVENT && event != CTRL_SHUTDOWN_EVENT) {
        return FALSE;
    }
    Queue& q = queue();
    std::unique_lock guard(q.lock);
    q.events.push_back(event);
    const int ticket = ++q.received;
    q.changed.notify_all();
    if (event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT) return TRUE;
    // The system ends the process as soon as this returns, and at the
    // latest after about five seconds: the program's handler gets them to
    // write what it must and end the process itself.
    q.changed.wait_for(guard, std::chrono::seconds(10), [&] { return q.handled >= ticket; });
    return TRUE;
}

void watch(const Handler& handler) {
    Queue& q = queue();
    std::unique_lock guard(q.lock);
    int count = 0;
    for (;;) {
        q.changed.wait(guard, [&] { return !q.events.empty(); });
        const DWORD event = q.events.front();
        q.events.pop_front();
        guard.unlock();
        handler(noticeOf(event, ++count));
        guard.lock();
        ++q.handled;
        q.changed.notify_all();
    }
}

}  // namespace

Status install(Handler handler) {
    try {
        std::thread(watch, std::move(handler)).detach();
    } catch (const std::system_error& e) {
        return fail(std::string("can't start the thread that hears interrupts: ") + e.what());
    }
    if (!SetConsoleCtrlHandler(onControl, TRUE)) return fail("can't install the console control handler");
    return {};
}

}  // namespace hostedby::interrupt

#endif  // _WIN32
