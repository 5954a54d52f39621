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
# libcurl's HTTP and OpenSSL's TLS stream; QUIC; HTTP/3 on QUIC.
set(layers_transport "dohget;http,tls;quic;http3")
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

file(GLOB_RECURSE sources RELATIVE "${dns}" "${dns}/*.h" "${dns}/*.cpp" "${dns}/*.inc")
list(SORT sources)
if(NOT sources)
  message(FATAL_ERROR "no sources under ${dns}")
endif()
set(wrong "")
foreach(source IN LISTS sources)
  layer_ranks("${source}" from)
  if(from STREQUAL "")
    string(APPEND wrong "  ${source}: no layer places it (tests/addresscheck/dns/layers.cmake)\n")
    continue()
  endif()
  string(REGEX REPLACE "\\.[^./]*$" "" sourceStem "${source}")
  file(STRINGS "${dns}/${source}" lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
  foreach(line IN LISTS lines)
    string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"]*)\".*$" "\\1" included "${line}")
    if(included MATCHES "^common/")
      continue()
    endif()
    if(NOT included MATCHES "^addresscheck/dns/(.*)$")
      string(APPEND wrong "  ${source} includes ${included}, outside the DNS side and common/\n")
      continue()
    endif()
    set(target "${CMAKE_MATCH_1}")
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
