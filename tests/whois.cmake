# The socket layer, and the whois client with its search, against loopback
# peers that the tests start and stop themselves.
hostedby_add_gtest(net_tests whois/net_test.cpp)
hostedby_add_gtest(whois_tests whois/whois_text_test.cpp whois/whois_test.cpp)
