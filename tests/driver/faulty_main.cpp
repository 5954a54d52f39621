// The real start-up and main flow with a task that fails as a process can
// fail under memory pressure: names beginning with "oom" throw
// std::bad_alloc, names beginning with "found" are found, the rest are not.

#include <new>
#include <string>

#include "common/files.h"
#include "common/net.h"
#include "driver/scheduler.h"
#include "driver/startup.h"

int main(int argc, char** argv) {
    hostedby::files::initStandardStreams();
    hostedby::net::initNetworking();
    hostedby::startUp(argc, argv);
    hostedby::mainFlow([](const std::string& name) {
        if (name.starts_with("oom")) throw std::bad_alloc();
        return name.starts_with("found");
    });
}
