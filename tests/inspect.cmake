# inspectAddress and returnSingularIP, run against fake resolver and whois calls.
hostedby_add_gtest(inspect_tests inspect/inspect_test.cpp)
