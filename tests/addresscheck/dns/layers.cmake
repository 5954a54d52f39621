# The DNS side's layers hold: every include of a file under
# src/addresscheck/dns/ names a file below it, never one beside or above it.
#
#   cmake -DROOT=. -P tests/addresscheck/dns/layers.cmake
#
# ROOT is the tree to check (the project's own, or a planted one). Prints
# every include that runs the wrong way and fails; also fails on a file or
# an included name that the order below does not place, so that a new file
# is given its layer when it is made.
#
# The order, lowest first, for each folder: its parts (subfolders, or files
# by their name without the extension) in ranks separated by ";"; parts of
# one rank, separated by ",", include none of each other. A file includes
# what comes before it at the first level where the two differ (anything
# below its own folder's rank, then anything of a lower rank inside it),
# and its own header.
set(layers_ "message;address;trust;transport;clients;lookup")
# The codec, the text forms, the reduction of an answer.
set(layers_message "logfmt_printable;wire,logfmt;response")
# Resolver addresses and the stamps they may be written as.
set(layers_address "stamp;address")
# The trust roots and the one certificate check.
set(layers_trust "trust,certcheck")
# DoH's GET request and answer checks, which HTTP of either carrier uses;
# beside each other libcurl's HTTP, OpenSSL's TLS stream and QUIC; HTTP/3 on
# QUIC.
set(layers_transport "dohget;http,tls,quic;http3")
set(layers_transport/quic "errors;tlssession;connection")
set(layers_transport/http3 "response;exchange")
# What a resolver client is, then one client of each kind.
set(layers_clients "client;https,plain,doq,h3")

cmake_minimum_required(VERSION 3.25)

if(NOT DEFINED ROOT)
  message(FATAL_ERROR "usage: cmake -DROOT=<the tree to check> -P layers.cmake")
endif()
get_filename_component(ROOT "${ROOT}" ABSOLUTE)
set(dns "${ROOT}/src/addresscheck/dns")

# The ranks of the file `path` (relative to dns/) from the top down, as a
# list ("3;2;2" for transport/quic/connection.cpp), in `out`; empty when the
# order does not place it.
function(layer_ranks path out)
  string(REGEX REPLACE "\\.[^./]*$" "" stem "${path}")
  string(REPLACE "/" ";" parts "${stem}")
  set(folder "")
  set(ranks "")
  foreach(part IN LISTS parts)
    if(NOT DEFINED "layers_${folder}")
      set(${out} "" PARENT_SCOPE)
      return()
    endif()
    set(found -1)
    set(rank 0)
    foreach(group IN LISTS "layers_${folder}")
      string(REPLACE "," ";" names "${group}")
      if(part IN_LIST names)
        set(found ${rank})
      endif()
      math(EXPR rank "${rank} + 1")
    endforeach()
    if(found EQUAL -1)
      set(${out} "" PARENT_SCOPE)
      return()
    endif()
    list(APPEND ranks ${found})
    if(folder STREQUAL "")
      set(folder "${part}")
    else()
      set(folder "${folder}/${part}")
    endif()
  endforeach()
  set(${out} "${ranks}" PARENT_SCOPE)
endfunction()

# Every file is read, whatever its extension (a header may be named .hpp or
# .ipp as well as .h), except the scripts that generate one (.py).
file(GLOB_RECURSE sources RELATIVE "${dns}" "${dns}/*")
list(FILTER sources EXCLUDE REGEX "\\.py$")
list(SORT sources)
if(NOT sources)
  message(FATAL_ERROR "no sources under ${dns}")
endif()
cmake_path(SET rootDir NORMALIZE "${ROOT}/")
cmake_path(SET srcDir NORMALIZE "${ROOT}/src/")
cmake_path(SET commonDir NORMALIZE "${ROOT}/src/common/")
cmake_path(SET dnsDir NORMALIZE "${dns}/")
set(wrong "")
foreach(source IN LISTS sources)
  layer_ranks("${source}" from)
  if(from STREQUAL "")
    string(APPEND wrong "  ${source}: no layer places it (tests/addresscheck/dns/layers.cmake)\n")
    continue()
  endif()
  string(REGEX REPLACE "\\.[^./]*$" "" sourceStem "${source}")
  get_filename_component(sourceDir "${dns}/${source}" DIRECTORY)
  # Every line that starts a directive of the include family, so that no
  # spelling of one (angle brackets, a comment or a macro instead of the
  # name, #include_next, #import) goes unread.
  file(STRINGS "${dns}/${source}" lines REGEX "^[ \t]*#[ \t]*(include|import)")
  foreach(line IN LISTS lines)
    if(NOT line MATCHES "^[ \t]*#[ \t]*include[ \t]*(\"([^\"]*)\"|<([^>]*)>)[ \t]*(//.*|/\\*.*)?$")
      string(APPEND wrong "  ${source}: \"${line}\" is an include this check cannot read; write the name as \"path\"\n")
      continue()
    endif()
    # The file the compiler would take: a quoted name beside the including
    # file first, then under src/ (the one include directory of the project's
    # own); a name found in neither is a library's or the system's.
    # One of the two names is empty.
    set(included "${CMAKE_MATCH_2}${CMAKE_MATCH_3}")
    set(candidates "${srcDir}${included}")
    if(CMAKE_MATCH_1 MATCHES "^\"")
      list(PREPEND candidates "${sourceDir}/${included}")
    endif()
    set(resolved "")
    foreach(candidate IN LISTS candidates)
      if(resolved STREQUAL "" AND EXISTS "${candidate}" AND NOT IS_DIRECTORY "${candidate}")
        cmake_path(SET resolved NORMALIZE "${candidate}")
      endif()
    endforeach()
    if(resolved STREQUAL "")
      # A name that starts in a folder of src/, or climbs out of one, is
      # the project's own, and gone.
      string(REGEX MATCH "^[^/]*" first "${included}")
      if((NOT first STREQUAL "" AND IS_DIRECTORY "${srcDir}${first}") OR included MATCHES "(^|/)\\.\\.(/|$)")
        string(APPEND wrong "  ${source} includes ${included}, which is not in the tree\n")
      endif()
      continue()
    endif()
    cmake_path(IS_PREFIX commonDir "${resolved}" inCommon)
    cmake_path(IS_PREFIX dnsDir "${resolved}" inDns)
    if(inCommon)
      continue()
    endif()
    if(NOT inDns)
      cmake_path(IS_PREFIX rootDir "${resolved}" inRoot)
      if(inRoot)
        string(APPEND wrong "  ${source} includes ${included}, outside the DNS side and common/\n")
      endif()
      continue()
    endif()
    file(RELATIVE_PATH target "${dns}" "${resolved}")
    string(REGEX REPLACE "\\.[^./]*$" "" targetStem "${target}")
    if(targetStem STREQUAL sourceStem)
      continue()
    endif()
    layer_ranks("${target}" to)
    if(to STREQUAL "")
      string(APPEND wrong "  ${source} includes ${included}, which no layer places\n")
      continue()
    endif()
    # At the first level where the two differ, the included must be lower.
    list(LENGTH from fromLength)
    list(LENGTH to toLength)
    set(verdict beside)
    set(i 0)
    while(i LESS fromLength AND i LESS toLength)
      list(GET from ${i} a)
      list(GET to ${i} b)
      if(NOT a EQUAL b)
        if(b LESS a)
          set(verdict below)
        else()
          set(verdict above)
        endif()
        break()
      endif()
      math(EXPR i "${i} + 1")
    endwhile()
    if(NOT verdict STREQUAL "below")
      string(APPEND wrong "  ${source} includes ${included}, which is ${verdict} it\n")
    endif()
  endforeach()
endforeach()
if(NOT wrong STREQUAL "")
  message(FATAL_ERROR "includes that do not run downward in src/addresscheck/dns/:\n${wrong}")
endif()
list(LENGTH sources count)
message(STATUS "src/addresscheck/dns/: ${count} files, every include runs downward")
