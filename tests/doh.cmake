# DNS lookup through the resolver over HTTPS: text forms, resolver address
# parsing, and lookups against real servers (unbound, dnsdist) and the
# scripted fake resolver, all on loopback.
hostedby_add_gtest(doh_tests hostedby_addresscheck
  doh/logfmt_test.cpp
  doh/upstream_test.cpp
  doh/lookup_test.cpp)
