# Build-time run settings. Each HOSTEDBY_* cache variable gives the value of
# one setting of the program; rebuild with -DHOSTEDBY_...=... to change it.

set(HOSTEDBY_QUIET OFF CACHE BOOL "_quiet: log to logfile.log only, nothing on standard output")
set(HOSTEDBY_RESOLVER "https://dns.google/tavri" CACHE STRING "_resolver: address of the resolver (https://, tls://, tcp://, udp:// or host[:port], sdns:// stamp)")
set(HOSTEDBY_IPV "4" CACHE STRING "_ipv: 4 for A records, 6 for AAAA records")
set(HOSTEDBY_TIMEOUT "2" CACHE STRING "_timeout: seconds, for the resolver client and whois queries and connects")
set(HOSTEDBY_ATTEMPTS_LOOKUP "3" CACHE STRING "_attemptsLookup: attempts of the DNS query for one name")
set(HOSTEDBY_ATTEMPTS_WHOIS "3" CACHE STRING "_attemptsWhois: attempts of the whois query for one address")
set(HOSTEDBY_SKIP_VERIFY OFF CACHE BOOL "_skipVerify: do not verify the resolver's TLS certificate")
set(HOSTEDBY_THREADS "10" CACHE STRING "_threads: batch size, names inspected concurrently")
set(HOSTEDBY_LINE_TO_SEARCH "BRISKFEN" CACHE STRING "_lineToSearch: marker text looked for in whois records")
set(HOSTEDBY_WHOIS_ROOT "whois.iana.org" CACHE STRING "host name of the root registry's whois server")
set(HOSTEDBY_WHOIS_ARIN "whois.arin.net" CACHE STRING "host name of ARIN's whois server")
set(HOSTEDBY_CA_FILE "" CACHE STRING "extra trust anchors (PEM) for the resolver's certificate; empty: system roots only")
set(HOSTEDBY_WHOIS_HOLD_OFF "600" CACHE STRING "_whoisHoldOff: seconds a whois server that refused a query is left alone")
set(HOSTEDBY_WHOIS_REUSE ON CACHE BOOL "_whoisReuse: one whois fetch per address and one root query per block in a run")

set(HOSTEDBY_SETTING_KEYS QUIET RESOLVER IPV TIMEOUT ATTEMPTS_LOOKUP ATTEMPTS_WHOIS SKIP_VERIFY
    THREADS LINE_TO_SEARCH WHOIS_ROOT WHOIS_ARIN CA_FILE WHOIS_HOLD_OFF WHOIS_REUSE)

include("${CMAKE_CURRENT_LIST_DIR}/resolver.cmake")

function(_hostedby_require_int name value minimum)
  if(NOT "${value}" MATCHES "^-?[0-9]+$")
    message(FATAL_ERROR "HOSTEDBY_${name} must be an integer, got '${value}'")
  endif()
  if(NOT "${minimum}" STREQUAL "" AND value LESS minimum)
    message(FATAL_ERROR "HOSTEDBY_${name} must be at least ${minimum}, got '${value}'")
  endif()
endfunction()

function(_hostedby_require_text name value)
  if("${value}" MATCHES "\\)hostedby\"")
    message(FATAL_ERROR "HOSTEDBY_${name} must not contain ')hostedby\"'")
  endif()
endfunction()

# hostedby_settings_library(TARGET [NAME=VALUE ...])
# A small library holding the settings table, from the cache values with the
# given overrides (names without the HOSTEDBY_ prefix, e.g. IPV=6). Every
# executable links exactly one of these.
function(hostedby_settings_library target)
  foreach(key IN LISTS HOSTEDBY_SETTING_KEYS)
    set(S_${key} "${HOSTEDBY_${key}}")
  endforeach()
  foreach(kv IN LISTS ARGN)
    if(NOT kv MATCHES "^([A-Z_]+)=(.*)$")
      message(FATAL_ERROR "bad setting override '${kv}' for ${target}")
    endif()
    list(FIND HOSTEDBY_SETTING_KEYS "${CMAKE_MATCH_1}" found)
    if(found EQUAL -1)
      message(FATAL_ERROR "unknown setting '${CMAKE_MATCH_1}' for ${target}")
    endif()
    set(S_${CMAKE_MATCH_1} "${CMAKE_MATCH_2}")
  endforeach()
  foreach(key QUIET SKIP_VERIFY WHOIS_REUSE)
    if(S_${key})
      set(S_${key} true)
    else()
      set(S_${key} false)
    endif()
  endforeach()
  _hostedby_require_int(IPV "${S_IPV}" "")
  _hostedby_require_int(TIMEOUT "${S_TIMEOUT}" 1)
  _hostedby_require_int(ATTEMPTS_LOOKUP "${S_ATTEMPTS_LOOKUP}" "")
  _hostedby_require_int(ATTEMPTS_WHOIS "${S_ATTEMPTS_WHOIS}" "")
  _hostedby_require_int(THREADS "${S_THREADS}" 1)
  _hostedby_require_int(WHOIS_HOLD_OFF "${S_WHOIS_HOLD_OFF}" 0)
  foreach(key RESOLVER LINE_TO_SEARCH WHOIS_ROOT WHOIS_ARIN CA_FILE)
    _hostedby_require_text(${key} "${S_${key}}")
  endforeach()
  hostedby_check_resolver("${S_RESOLVER}" resolver_error)
  if(resolver_error)
    message(FATAL_ERROR "HOSTEDBY_RESOLVER must name a resolver this program serves, got '${S_RESOLVER}': "
                        "${resolver_error}")
  endif()
  set(S_NAME "${target}")
  set(out "${CMAKE_BINARY_DIR}/settings/${target}.cpp")
  configure_file("${PROJECT_SOURCE_DIR}/src/driver/settings.cpp.in" "${out}" @ONLY)
  # Object files, so that the settings are linked in whatever the order of
  # the libraries that use them.
  add_library(${target} OBJECT "${out}")
  target_link_libraries(${target} PUBLIC hostedby_driver)
endfunction()

# hostedby_program(TARGET [NAME=VALUE ...]): the program built with the given
# settings overrides.
function(hostedby_program target)
  hostedby_settings_library(${target}_settings ${ARGN})
  add_executable(${target} "${PROJECT_SOURCE_DIR}/src/driver/main.cpp")
  target_link_libraries(${target} PRIVATE ${target}_settings)
endfunction()
