# DNS lookup through the resolver over HTTPS: text forms, resolver address
# parsing, and lookups against real servers (unbound, dnsdist) and the
# scripted fake resolver, all on loopback.
set(HOSTEDBY_DOH_TESTS addresscheck/dns/message/logfmt_test.cpp addresscheck/dns/address/address_test.cpp
    addresscheck/dns/address/stamp_test.cpp addresscheck/dns/clients/doqstream_test.cpp
    addresscheck/dns/clients/errornames_test.cpp)
if(NOT WIN32)
  # The lookups start their peers as child processes: natively only. Under
  # Wine the end-to-end runs resolve through the same peers.
  list(APPEND HOSTEDBY_DOH_TESTS addresscheck/dns/lookup_test.cpp addresscheck/dns/trust/trust_test.cpp
       addresscheck/dns/clients/kinds_test.cpp addresscheck/dns/clients/dot_test.cpp
       addresscheck/dns/clients/doq_test.cpp addresscheck/dns/clients/h3_test.cpp
       addresscheck/dns/clients/flood_test.cpp)
endif()
# The lookups that wait out time-outs on purpose take up to a quarter of a
# minute; the rest a few seconds.
hostedby_add_gtest(doh_tests hostedby_dns ${HOSTEDBY_DOH_TESTS} TIMEOUT 60
                   SLOW "DohTest.ResolverThatNeverAnswersCostsSevenExchanges" "DohTest.RepeatsATimedOut*"
                        "DohTest.FailedRebuildBetweenRepeats*" "*ScriptedUdpTest.OnlyTheServersAnswerToTheQueryCounts/*"
                        "*DoqMisbehaviourTest.*" "DoqTest.AttemptsAndLinesAsForTheOtherKinds"
                        "*H3MisbehaviourTest.*" "H3Test.AttemptsAndLinesAsForTheHttpsClient")
if(NOT WIN32)
  add_dependencies(doh_tests doq_peer h3_peer)
endif()

# The stamp decoder's fuzz target, replaying its seed corpus.
hostedby_add_gtest(dnsstamp_corpus_tests hostedby_dns
  corpus/replay_test.cpp
  "${PROJECT_SOURCE_DIR}/fuzz/addresscheck/dns/address/dnsstamp_fuzz.cpp")
target_compile_definitions(dnsstamp_corpus_tests PRIVATE HOSTEDBY_FUZZ_CORPUS="dnsstamp")
target_include_directories(dnsstamp_corpus_tests PRIVATE "${PROJECT_SOURCE_DIR}/fuzz")

# What the DNS-over-QUIC client reads from an answer's stream: its fuzz
# target, replaying its seed corpus.
hostedby_add_gtest(doqstream_corpus_tests hostedby_dns
  corpus/replay_test.cpp
  "${PROJECT_SOURCE_DIR}/fuzz/addresscheck/dns/clients/doqstream_fuzz.cpp")
target_compile_definitions(doqstream_corpus_tests PRIVATE HOSTEDBY_FUZZ_CORPUS="doqstream")
target_include_directories(doqstream_corpus_tests PRIVATE "${PROJECT_SOURCE_DIR}/fuzz")

# What the h3 client makes of a response as HTTP/3 hands it over: its fuzz
# target, replaying its seed corpus.
hostedby_add_gtest(h3response_corpus_tests hostedby_dns
  corpus/replay_test.cpp
  "${PROJECT_SOURCE_DIR}/fuzz/addresscheck/dns/transport/http3/h3response_fuzz.cpp")
target_compile_definitions(h3response_corpus_tests PRIVATE HOSTEDBY_FUZZ_CORPUS="h3response")
target_include_directories(h3response_corpus_tests PRIVATE "${PROJECT_SOURCE_DIR}/fuzz")

# The resolver address is checked when the build is configured, by the same
# rules as the program's parser: every row of the table of addresses that
# doh_tests reads, and the script's own verdicts (served, refused).
if(NOT WIN32)
  add_test(NAME ConfigureResolver.table
           COMMAND "${CMAKE_COMMAND}" "-DTABLE=${CMAKE_CURRENT_SOURCE_DIR}/addresscheck/dns/resolvers.txt"
                   -P "${CMAKE_CURRENT_SOURCE_DIR}/addresscheck/dns/resolver_table.cmake")
  set_tests_properties(ConfigureResolver.table PROPERTIES TIMEOUT 60)
  add_test(NAME ConfigureResolver.served
           COMMAND "${CMAKE_COMMAND}" "-DHOSTEDBY_RESOLVER=sdns://AAAAAAAAAAAACTEyNy4wLjAuMQ"
                   -P "${PROJECT_SOURCE_DIR}/cmake/resolver.cmake")
  set_tests_properties(ConfigureResolver.served PROPERTIES
    PASS_REGULAR_EXPRESSION "HOSTEDBY_RESOLVER sdns://AAAAAAAAAAAACTEyNy4wLjAuMQ: served" TIMEOUT 60)
  add_test(NAME ConfigureResolver.refused
           COMMAND "${CMAKE_COMMAND}" "-DHOSTEDBY_RESOLVER=sdns://AAAAAAAAAAAACWxvY2FsaG9zdA"
                   -P "${PROJECT_SOURCE_DIR}/cmake/resolver.cmake")
  set_tests_properties(ConfigureResolver.refused PROPERTIES TIMEOUT 60 PASS_REGULAR_EXPRESSION
    "HOSTEDBY_RESOLVER: invalid stamp sdns://AAAAAAAAAAAACWxvY2FsaG9zdA: invalid address localhost: not an IP address")
endif()

# The DNS side's folders are layers: every include under src/addresscheck/dns/
# runs downward, between folders and inside each.
if(NOT WIN32)
  add_test(NAME DnsLayers.includesRunDownward
           COMMAND "${CMAKE_COMMAND}" "-DROOT=${PROJECT_SOURCE_DIR}"
                   -P "${CMAKE_CURRENT_SOURCE_DIR}/addresscheck/dns/layers.cmake")
  set_tests_properties(DnsLayers.includesRunDownward PROPERTIES TIMEOUT 60)
  # The check itself, against includes planted in copies of src/: each
  # spelling of an upward include fails it, a downward one passes.
  add_test(NAME DnsLayers.theCheckReadsEveryWayToInclude
           COMMAND "${CMAKE_COMMAND}" "-DROOT=${PROJECT_SOURCE_DIR}" "-DWORK=${CMAKE_CURRENT_BINARY_DIR}/layers-cases"
                   -P "${CMAKE_CURRENT_SOURCE_DIR}/addresscheck/dns/layers_cases.cmake")
  set_tests_properties(DnsLayers.theCheckReadsEveryWayToInclude PROPERTIES TIMEOUT 120)
endif()
