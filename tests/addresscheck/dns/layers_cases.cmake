# The check of the DNS side's layers (layers.cmake) against includes planted
# in copies of the project's src/: every spelling that the compiler takes
# for an upward or sideways include must fail the check with its words, and
# a downward one written another way must pass.
#
#   cmake -DROOT=<the project> -DWORK=<a scratch folder> -P layers_cases.cmake
#
# Each case: a name, the file (under src/addresscheck/dns/) that gets the
# lines, the lines (appended; "|" separates lines), and what the check must
# print ("pass" for a clean exit).
cmake_minimum_required(VERSION 3.25)
if(NOT DEFINED ROOT OR NOT DEFINED WORK)
  message(FATAL_ERROR "usage: cmake -DROOT=<project> -DWORK=<scratch> -P layers_cases.cmake")
endif()

set(cases
  "usual path upward@message/wire.h@#include \"addresscheck/dns/clients/client.h\"@message/wire.h includes addresscheck/dns/clients/client.h, which is above it"
  "angle brackets upward@message/logfmt.cpp@#include <addresscheck/dns/transport/tls.h>@message/logfmt.cpp includes addresscheck/dns/transport/tls.h, which is above it"
  "angle brackets spaced@message/wire.h@#  include   <addresscheck/dns/lookup.h>@message/wire.h includes addresscheck/dns/lookup.h, which is above it"
  "through common/..@message/logfmt.cpp@#include \"common/../addresscheck/dns/transport/tls.h\"@includes common/../addresscheck/dns/transport/tls.h, which is above it"
  "relative upward@message/wire.cpp@#include \"../clients/client.h\"@message/wire.cpp includes ../clients/client.h, which is above it"
  "relative downward beside the file@message/response.h@#include \"wire.h\"@pass"
  "relative sideways in one folder@transport/tls.cpp@#include \"quic/errors.h\"@transport/tls.cpp includes quic/errors.h, which is beside it"
  "sideways inside transport@transport/quic/errors.cpp@#include \"addresscheck/dns/transport/tls.h\"@transport/quic/errors.cpp includes addresscheck/dns/transport/tls.h, which is beside it"
  "upward inside quic@transport/quic/errors.cpp@#include \"addresscheck/dns/transport/quic/connection.h\"@which is above it"
  "a comment before the name@message/wire.cpp@#include /* x */ \"addresscheck/dns/clients/client.h\"@is an include this check cannot read"
  "a macro for the name@message/wire.cpp@#define UP \"addresscheck/dns/clients/client.h\"|#include UP@is an include this check cannot read"
  "include_next@message/wire.cpp@#include_next <vector>@is an include this check cannot read"
  "a comment after the name@message/response.h@#include \"addresscheck/dns/message/wire.h\"  // the codec@pass"
  "a system header@message/wire.cpp@#include <vector>@pass"
  "common@message/wire.cpp@#include \"common/error.h\"@pass"
  "outside the DNS side@message/wire.cpp@#include \"driver/wiring.h\"@message/wire.cpp includes driver/wiring.h, outside the DNS side and common/"
  "a name of the tree that is not there@message/wire.cpp@#include \"addresscheck/dns/message/gone.h\"@which is not in the tree"
)
# Files made for a case: the name of the case, the file, its lines.
set(made
  "a header of another extension@message/wire.hpp@#include \"addresscheck/dns/clients/client.h\"@message/wire.hpp includes addresscheck/dns/clients/client.h, which is above it"
  "a file no layer places@message/extra.ipp@#include <vector>@message/extra.ipp: no layer places it"
)

set(failed "")
set(n 0)
foreach(kind cases made)
  foreach(case IN LISTS ${kind})
    string(REPLACE "@" ";" fields "${case}")
    list(GET fields 0 name)
    list(GET fields 1 file)
    list(GET fields 2 lines)
    list(GET fields 3 expected)
    string(REPLACE "|" "\n" lines "${lines}")
    set(tree "${WORK}/case${n}")
    math(EXPR n "${n} + 1")
    file(REMOVE_RECURSE "${tree}")
    file(COPY "${ROOT}/src" DESTINATION "${tree}")
    set(path "${tree}/src/addresscheck/dns/${file}")
    if(kind STREQUAL "made")
      file(WRITE "${path}" "${lines}\n")
    else()
      file(APPEND "${path}" "\n${lines}\n")
    endif()
    execute_process(COMMAND "${CMAKE_COMMAND}" "-DROOT=${tree}" -P "${CMAKE_CURRENT_LIST_DIR}/layers.cmake"
                    RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE out)
    if(expected STREQUAL "pass")
      if(NOT status EQUAL 0)
        string(APPEND failed "  ${name}: the check failed a downward include:\n${out}\n")
      endif()
    else()
      string(FIND "${out}" "${expected}" at)
      if(status EQUAL 0 OR at EQUAL -1)
        string(APPEND failed "  ${name}: expected \"${expected}\" and a failure, got (exit ${status}):\n${out}\n")
      endif()
    endif()
    file(REMOVE_RECURSE "${tree}")
  endforeach()
endforeach()
if(NOT failed STREQUAL "")
  message(FATAL_ERROR "the layers' check misjudged planted includes:\n${failed}")
endif()
message(STATUS "the layers' check judged ${n} planted includes as it should")
