# The whole run, end to end: the real program, built with its resolver and
# whois root on loopback, against unbound serving DNS over HTTPS from a local
# zone and scripted whois registries on 127.0.0.x port 43.

# Fixed at build time in the programs below, so the peers use fixed places:
# the test CA is written here by the tests, unbound listens on port 18443.
set(HOSTEDBY_E2E_DIR "${CMAKE_BINARY_DIR}/e2e-peers")
hostedby_program_path(HOSTEDBY_E2E_CA "${HOSTEDBY_E2E_DIR}/ca.pem")
set(HOSTEDBY_E2E_SETTINGS RESOLVER=https://127.0.0.1:18443/tavri WHOIS_ROOT=127.0.0.2 WHOIS_ARIN=127.0.0.4
    CA_FILE=${HOSTEDBY_E2E_CA} TIMEOUT=1)
hostedby_program(hostedby_e2e ${HOSTEDBY_E2E_SETTINGS})
hostedby_program(hostedby_e2e_v6 ${HOSTEDBY_E2E_SETTINGS} IPV=6)
hostedby_program(hostedby_e2e_v5 ${HOSTEDBY_E2E_SETTINGS} IPV=5)
# Asks the root and the registry anew for every name.
hostedby_program(hostedby_e2e_anew ${HOSTEDBY_E2E_SETTINGS} WHOIS_REUSE=OFF)
# A resolver that is down for the whole run: nothing listens on its port.
hostedby_program(hostedby_e2e_down ${HOSTEDBY_E2E_SETTINGS} RESOLVER=https://127.0.0.1:18444/tavri)
# The same unbound over DNS over TLS (18853), TCP and UDP (18053, the UDP
# one named by a bare address), and a DNS stamp for its DoT port that names
# "localhost" as the server (127.0.0.1:18853, no hashes).
hostedby_program(hostedby_e2e_tls ${HOSTEDBY_E2E_SETTINGS} RESOLVER=tls://127.0.0.1:18853)
hostedby_program(hostedby_e2e_tcp ${HOSTEDBY_E2E_SETTINGS} RESOLVER=tcp://127.0.0.1:18053)
hostedby_program(hostedby_e2e_udp ${HOSTEDBY_E2E_SETTINGS} RESOLVER=127.0.0.1:18053)
hostedby_program(hostedby_e2e_stamp ${HOSTEDBY_E2E_SETTINGS}
                 RESOLVER=sdns://AwAAAAAAAAAADzEyNy4wLjAuMToxODg1MwAJbG9jYWxob3N0)
# The DoQ peer in front of the same unbound (UDP 18784), as an address and
# as a DoQ stamp that names "localhost" as the server (127.0.0.1:18784).
hostedby_program(hostedby_e2e_quic ${HOSTEDBY_E2E_SETTINGS} RESOLVER=quic://127.0.0.1:18784)
hostedby_program(hostedby_e2e_quic_stamp ${HOSTEDBY_E2E_SETTINGS}
                 RESOLVER=sdns://BAAAAAAAAAAADzEyNy4wLjAuMToxODc4NAAJbG9jYWxob3N0)
# DNS over HTTPS on HTTP/3 through caddy (UDP 18449), in front of a second
# unbound with the same zone that serves DoH without TLS (18450), and plain
# DNS over UDP to that same unbound (18054), the referee.
hostedby_program(hostedby_e2e_h3 ${HOSTEDBY_E2E_SETTINGS} RESOLVER=h3://127.0.0.1:18449/tavri)
hostedby_program(hostedby_e2e_h3_udp ${HOSTEDBY_E2E_SETTINGS} RESOLVER=udp://127.0.0.1:18054)
# The scripted resolver, which notes the TLS version and protocol of every
# connection, with its certificate checked and, once, not checked.
hostedby_program(hostedby_e2e_scripted ${HOSTEDBY_E2E_SETTINGS} RESOLVER=https://127.0.0.1:18445/tavri)
hostedby_program(hostedby_e2e_scripted_skip ${HOSTEDBY_E2E_SETTINGS} RESOLVER=https://127.0.0.1:18445/tavri
                 SKIP_VERIFY=ON)

# The test driver is native: with HOSTEDBY_TEST_WINDOWS_BUILD set it runs the
# Windows build's programs through Wine against the same native peers.
if(NOT WIN32)
  add_executable(e2e_tests e2e/e2e_test.cpp)
  target_link_libraries(e2e_tests PRIVATE hostedby_testsupport GTest::gtest_main)
  target_compile_definitions(e2e_tests PRIVATE HOSTEDBY_E2E_DIR="${HOSTEDBY_E2E_DIR}")
  add_dependencies(e2e_tests hostedby_e2e hostedby_e2e_v6 hostedby_e2e_v5 hostedby_e2e_anew hostedby_e2e_down
                   hostedby_e2e_scripted hostedby_e2e_scripted_skip hostedby_e2e_tls hostedby_e2e_tcp hostedby_e2e_udp
                   hostedby_e2e_stamp hostedby_e2e_quic hostedby_e2e_quic_stamp hostedby_e2e_h3 hostedby_e2e_h3_udp
                   doq_peer)
  # The peers listen on fixed addresses: one end-to-end test at a time.
  # Together they take half a minute, so ctest starts them first.
  gtest_discover_tests(e2e_tests DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 120 RESOURCE_LOCK hostedby_e2e_peers
                       COST 120)
endif()
