# The socket layer, and the whois client with its search, against loopback
# peers that the tests start and stop themselves.
hostedby_add_gtest(net_tests hostedby_common whois/net_test.cpp)
set(HOSTEDBY_WHOIS_TESTS whois/whois_text_test.cpp whois/whois_limits_test.cpp)
if(NOT WIN32)
  # Scripted registries are child processes: natively only.
  list(APPEND HOSTEDBY_WHOIS_TESTS whois/whois_test.cpp)
endif()
# The searches that wait out time-outs on purpose take up to half a minute
# under the sanitizers.
hostedby_add_gtest(whois_tests hostedby_addresscheck ${HOSTEDBY_WHOIS_TESTS} TIMEOUT 60 LIMITS "WhoisSearch.*" 120)
# The whois fuzz target, replaying its seed corpus.
hostedby_add_gtest(whois_corpus_tests hostedby_addresscheck
  corpus/replay_test.cpp
  "${PROJECT_SOURCE_DIR}/fuzz/whois_fuzz.cpp")
target_compile_definitions(whois_corpus_tests PRIVATE HOSTEDBY_FUZZ_CORPUS="whois")
