#pragma once

namespace hostedby {

// Runs once before the main flow: creates the run log, takes the list path
// from argument 1 and configures the whois client. Any failure ends the
// process through the fatal check.
void startUp(int argc, char** argv);

}  // namespace hostedby
