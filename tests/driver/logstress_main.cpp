// Many threads logging at the same moment through the run log pointed at
// standard output and "logfile.log" in the working directory. Each line
// names its thread and number, carries a payload whose length varies up to
// well past a pipe's atomic size, and ends with a checkable marker.

#include <string>
#include <thread>
#include <vector>

#include "driver/logfile.h"

int main() {
    if (!hostedby::runlog::createLog("logfile.log", false)) return 2;
    constexpr int threads = 16;
    constexpr int lines = 300;
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
        pool.emplace_back([t] {
            for (int i = 0; i < lines; ++i) {
                const std::size_t size = static_cast<std::size_t>((t * 7919 + i * 104729) % 9000);
                hostedby::runlog::printf("T{} L{} {} END", t, i, std::string(size, static_cast<char>('a' + t)));
            }
        });
    }
    for (auto& th : pool) th.join();
    return 0;
}
