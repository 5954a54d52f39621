#include "addresscheck/inspect.h"
#include "common/net.h"
#include "driver/scheduler.h"
#include "driver/startup.h"

int main(int argc, char** argv) {
    // First of all: a console or peer that goes away must not end the run.
    hostedby::net::initNetworking();
    hostedby::startUp(argc, argv);
    hostedby::mainFlow([](const std::string& name, hostedby::WaitGroup& wg, hostedby::FoundList& found) {
        hostedby::inspectAddress(name, wg, found);
    });
}
