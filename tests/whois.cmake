# The whois client with its search, against loopback peers that the tests
# start and stop themselves.
set(HOSTEDBY_WHOIS_TESTS addresscheck/whois/whois_text_test.cpp addresscheck/whois/whois_limits_test.cpp)
if(NOT WIN32)
  # Scripted registries are child processes: natively only.
  list(APPEND HOSTEDBY_WHOIS_TESTS addresscheck/whois/whois_test.cpp)
endif()
# The searches that wait out time-outs on purpose take up to half a minute
# under the sanitizers.
hostedby_add_gtest(whois_tests hostedby_whois ${HOSTEDBY_WHOIS_TESTS} TIMEOUT 60 LIMITS "WhoisSearch.*" 120)
# The whois fuzz target, replaying its seed corpus.
hostedby_add_gtest(whois_corpus_tests hostedby_whois
  corpus/replay_test.cpp
  "${PROJECT_SOURCE_DIR}/fuzz/addresscheck/whois/whois_fuzz.cpp")
target_compile_definitions(whois_corpus_tests PRIVATE HOSTEDBY_FUZZ_CORPUS="whois")
target_include_directories(whois_corpus_tests PRIVATE "${PROJECT_SOURCE_DIR}/fuzz")
