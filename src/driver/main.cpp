#include "common/files.h"
#include "common/net.h"
#include "driver/scheduler.h"
#include "driver/startup.h"
#include "driver/wiring.h"

int main(int argc, char** argv) {
    // First of all: a console or peer that goes away must not end the run,
    // and a console shows the log's UTF-8 as text.
    hostedby::net::initNetworking();
    hostedby::files::initConsole();
    hostedby::startUp(argc, argv);
    hostedby::mainFlow([](const std::string& name) { return hostedby::inspectAddress(name); });
}
