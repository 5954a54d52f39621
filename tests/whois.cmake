# The socket layer, and the whois client with its search, against loopback
# peers that the tests start and stop themselves.
hostedby_add_gtest(net_tests hostedby_common whois/net_test.cpp)
hostedby_add_gtest(whois_tests hostedby_addresscheck whois/whois_text_test.cpp whois/whois_test.cpp)
# The whois fuzz target, replaying its seed corpus.
hostedby_add_gtest(whois_corpus_tests hostedby_addresscheck
  corpus/replay_test.cpp
  "${PROJECT_SOURCE_DIR}/fuzz/whois_fuzz.cpp")
target_compile_definitions(whois_corpus_tests PRIVATE HOSTEDBY_FUZZ_CORPUS="whois")
