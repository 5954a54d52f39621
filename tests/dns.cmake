# The DNS message codec and the reduction of answers. The fuzz target is
# built in too, so that its seed corpus is replayed on every test run.
hostedby_add_gtest(dns_tests hostedby_dns
  "${CMAKE_CURRENT_SOURCE_DIR}/addresscheck/dns/message/query_test.cpp"
  "${CMAKE_CURRENT_SOURCE_DIR}/addresscheck/dns/message/decode_test.cpp"
  "${CMAKE_CURRENT_SOURCE_DIR}/addresscheck/dns/message/response_test.cpp"
  "${CMAKE_CURRENT_SOURCE_DIR}/corpus/replay_test.cpp"
  "${PROJECT_SOURCE_DIR}/fuzz/addresscheck/dns/message/dnswire_fuzz.cpp")
target_compile_definitions(dns_tests PRIVATE HOSTEDBY_FUZZ_CORPUS="dnswire")
target_include_directories(dns_tests PRIVATE "${PROJECT_SOURCE_DIR}/fuzz")
if(WIN32)
  # MinGW's GCC 12 at -O3 sees the strings in the table of recorded answers
  # as maybe uninitialized when it builds the test names; they are not.
  set_source_files_properties(addresscheck/dns/message/decode_test.cpp PROPERTIES COMPILE_OPTIONS -Wno-maybe-uninitialized)
endif()
