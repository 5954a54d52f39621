# DNS lookup through the resolver over HTTPS: text forms, resolver address
# parsing, and lookups against real servers (unbound, dnsdist) and the
# scripted fake resolver, all on loopback.
set(HOSTEDBY_DOH_TESTS addresscheck/dns/logfmt_test.cpp addresscheck/dns/address_test.cpp
    addresscheck/dns/stamp_test.cpp)
if(NOT WIN32)
  # The lookups start their peers as child processes: natively only. Under
  # Wine the end-to-end runs resolve through the same peers.
  list(APPEND HOSTEDBY_DOH_TESTS addresscheck/dns/lookup_test.cpp addresscheck/dns/trust_test.cpp
       addresscheck/dns/kinds_test.cpp)
endif()
# The lookups that wait out time-outs on purpose take up to a quarter of a
# minute; the rest a few seconds.
hostedby_add_gtest(doh_tests hostedby_dns ${HOSTEDBY_DOH_TESTS} TIMEOUT 60)

# The stamp decoder's fuzz target, replaying its seed corpus.
hostedby_add_gtest(dnsstamp_corpus_tests hostedby_dns
  corpus/replay_test.cpp
  "${PROJECT_SOURCE_DIR}/fuzz/addresscheck/dns/dnsstamp_fuzz.cpp")
target_compile_definitions(dnsstamp_corpus_tests PRIVATE HOSTEDBY_FUZZ_CORPUS="dnsstamp")
target_include_directories(dnsstamp_corpus_tests PRIVATE "${PROJECT_SOURCE_DIR}/fuzz")

# The resolver address is checked when the build is configured: kinds that
# are not served and stamps that do not decode fail the configure. Each case
# runs the same check as a script.
if(NOT WIN32)
  set(HOSTEDBY_RESOLVER_CASES
    "served|https://dns.google/tavri" "served|tls://127.0.0.1:853" "served|tcp://127.0.0.1" "served|udp://[::1]:53"
    "served|127.0.0.1:53"
    # A DoH stamp for 9.9.9.9, a DoT stamp with one hash and a plain stamp.
    "served|sdns://AgcAAAAAAAAAAAAHOS45LjkuOQA"
    "served|sdns://AwAAAAAAAAAAACBaWlpaWlpaWlpaWlpaWlpaWlpaWlpaWlpaWlpaWlpaWglsb2NhbGhvc3Q"
    "served|sdns://AAAAAAAAAAAACTEyNy4wLjAuMQ"
    "kind quic are not built|quic://127.0.0.1:853" "kind h3 are not built|h3://dns.google/dns-query"
    "unsupported url scheme: ftp|ftp://127.0.0.1"
    "DNSCrypt .0x01. are not built|sdns://AQcAAAAAAAAADjEyNy4wLjAuMTo4NDQz"
    "DNS over QUIC .0x04. are not built|sdns://BAcAAAAAAAAAAAAJbG9jYWxob3N0"
    "Oblivious DoH relay .0x85. are not built|sdns://hQcAAAAAAAAAAA"
    "bad base64url at offset 3|sdns://AAA*AAAAAAAACTEyNy4wLjAuMQ"
    "bad base64url: a length of 5 characters|sdns://AAAAA"
    "address past the end|sdns://AAAAAAAAAAAAGTEyNy4wLjAuMQ"
    "2 bytes left over|sdns://AAAAAAAAAAAACTEyNy4wLjAuMQAA"
    "a hash of 3 bytes, not 32|sdns://AwAAAAAAAAAAAAMxMjMJbG9jYWxob3N0"
    "names neither an address nor a host name|sdns://AwAAAAAAAAAAAAAA")
  set(index 0)
  foreach(case IN LISTS HOSTEDBY_RESOLVER_CASES)
    string(REPLACE "|" ";" parts "${case}")
    list(GET parts 0 expected)
    list(GET parts 1 resolver)
    math(EXPR index "${index} + 1")
    add_test(NAME ConfigureResolver.case${index}
             COMMAND "${CMAKE_COMMAND}" "-DHOSTEDBY_RESOLVER=${resolver}" -P "${PROJECT_SOURCE_DIR}/cmake/resolver.cmake")
    set_tests_properties(ConfigureResolver.case${index} PROPERTIES PASS_REGULAR_EXPRESSION "${expected}" TIMEOUT 60)
  endforeach()
endif()
