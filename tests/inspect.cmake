# inspectAddress and returnSingularIP, run against fake resolver and whois calls.
hostedby_add_gtest(inspect_tests hostedby_addresscheck addresscheck/inspect_test.cpp)
