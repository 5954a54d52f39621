#include "common/net.h"
#include "driver/scheduler.h"
#include "driver/startup.h"
#include "driver/wiring.h"

int main(int argc, char** argv) {
    // First of all: a console or peer that goes away must not end the run.
    hostedby::net::initNetworking();
    hostedby::startUp(argc, argv);
    hostedby::mainFlow([](const std::string& name) { return hostedby::inspectAddress(name); });
}
