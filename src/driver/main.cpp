#include "driver/scheduler.h"
#include "driver/startup.h"

int main(int argc, char** argv) {
    hostedby::startUp(argc, argv);
    hostedby::mainFlow([](const std::string&, hostedby::WaitGroup& wg, hostedby::FoundList&) {
        hostedby::WaitGroup::Done done(wg);
    });
}
