#include "common/files.h"
#include "common/net.h"
#include "driver/scheduler.h"
#include "driver/startup.h"
#include "driver/wiring.h"

int main(int argc, char** argv) {
    // First of all, before anything is opened: no file may take the place
    // of a standard stream the process was started without; and a console
    // or peer that goes away must not end the run.
    hostedby::files::initStandardStreams();
    hostedby::net::initNetworking();
    hostedby::startUp(argc, argv);
    hostedby::mainFlow([](const std::string& name) { return hostedby::inspectAddress(name); });
}
