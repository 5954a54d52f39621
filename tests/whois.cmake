# The socket layer, and the whois client with its search, against loopback
# peers that the tests start and stop themselves.
hostedby_add_gtest(net_tests whois/net_test.cpp)
