# DNS lookup through the resolver over HTTPS: text forms, resolver address
# parsing, and lookups against real servers (unbound, dnsdist) and the
# scripted fake resolver, all on loopback.
set(HOSTEDBY_DOH_TESTS doh/logfmt_test.cpp doh/upstream_test.cpp)
if(NOT WIN32)
  # The lookups start their peers as child processes: natively only. Under
  # Wine the end-to-end runs resolve through the same peers.
  list(APPEND HOSTEDBY_DOH_TESTS doh/lookup_test.cpp doh/trust_test.cpp)
endif()
hostedby_add_gtest(doh_tests hostedby_addresscheck ${HOSTEDBY_DOH_TESTS})
