# Run driver: list reader, run log, scheduler (in-process), and the real
# program run in a fresh working directory.

# Program variants whose tasks can do nothing but fail at once: the resolver
# and the whois root are loopback ports where nothing listens.
set(HOSTEDBY_DRIVER_OFFLINE RESOLVER=https://127.0.0.1:9/tavri TIMEOUT=1 ATTEMPTS_LOOKUP=1
    ATTEMPTS_WHOIS=1 WHOIS_ROOT=127.0.0.1 WHOIS_ARIN=127.0.0.9)
hostedby_program(hostedby_drv ${HOSTEDBY_DRIVER_OFFLINE})
hostedby_program(hostedby_drv_t1 ${HOSTEDBY_DRIVER_OFFLINE} THREADS=1)
hostedby_program(hostedby_drv_quiet ${HOSTEDBY_DRIVER_OFFLINE} QUIET=ON)

# Many threads logging at once through a real run log.
add_executable(hostedby_logstress "${CMAKE_CURRENT_SOURCE_DIR}/driver/logstress_main.cpp")
target_link_libraries(hostedby_logstress PRIVATE hostedby_test_settings)

# The real start-up and main flow with a task that throws for some names.
add_executable(hostedby_faulty "${CMAKE_CURRENT_SOURCE_DIR}/driver/faulty_main.cpp")
target_link_libraries(hostedby_faulty PRIVATE hostedby_drv_settings)

# The wiring's lookup waits out seven resolver time-outs; everything else
# here takes a second or two, so a pool that lost a job fails in seconds.
hostedby_add_gtest(driver_tests hostedby_test_settings
  driver/domainlist_test.cpp
  driver/ending_test.cpp
  driver/progress_test.cpp
  driver/runlog_test.cpp
  driver/scheduler_test.cpp
  driver/wiring_test.cpp
  TIMEOUT 20 LIMITS "Wiring.LookupUsesTheSettings" 60)

# The real programs above, run in a fresh working directory by a native test;
# with HOSTEDBY_TEST_WINDOWS_BUILD set, the Windows build's programs through
# Wine.
if(NOT WIN32)
  # Sixteen threads writing 4,800 long lines take 40 s under ThreadSanitizer.
  hostedby_add_gtest(program_tests hostedby_common driver/program_test.cpp TIMEOUT 60
                     LIMITS "Program.ManyThreadsLoggingAtOnceKeepLinesWholeAndInOrder" 180
                     SLOW "Program.BatchLinesAndReport")
  add_dependencies(program_tests hostedby_drv hostedby_drv_t1 hostedby_drv_quiet hostedby_logstress hostedby_faulty)
endif()

# The list reader's fuzz target, replaying its seed corpus.
hostedby_add_gtest(domainlist_corpus_tests hostedby_driver
  corpus/replay_test.cpp
  "${PROJECT_SOURCE_DIR}/fuzz/driver/domainlist_fuzz.cpp")
target_compile_definitions(domainlist_corpus_tests PRIVATE HOSTEDBY_FUZZ_CORPUS="domainlist")
target_include_directories(domainlist_corpus_tests PRIVATE "${PROJECT_SOURCE_DIR}/fuzz")

# The real program interrupted in the middle of a run, against a scripted
# resolver on a fixed port (its test CA written to a fixed place) and
# scripted registries on 127.0.0.12 and .13.
set(HOSTEDBY_INTERRUPT_DIR "${CMAKE_BINARY_DIR}/interrupt-peers")
hostedby_program_path(HOSTEDBY_INTERRUPT_CA "${HOSTEDBY_INTERRUPT_DIR}/ca.pem")
hostedby_program(hostedby_irq RESOLVER=https://127.0.0.1:18447/tavri WHOIS_ROOT=127.0.0.12 WHOIS_ARIN=127.0.0.14
                 CA_FILE=${HOSTEDBY_INTERRUPT_CA} TIMEOUT=1 ATTEMPTS_LOOKUP=2)
if(NOT WIN32)
  add_executable(interrupt_tests driver/interrupt_test.cpp)
  target_link_libraries(interrupt_tests PRIVATE hostedby_testsupport GTest::gtest_main)
  target_compile_definitions(interrupt_tests PRIVATE HOSTEDBY_INTERRUPT_DIR="${HOSTEDBY_INTERRUPT_DIR}")
  add_dependencies(interrupt_tests hostedby_irq)
  # The peers listen on fixed addresses: one at a time. Together they take
  # half a minute, so ctest starts them first.
  gtest_discover_tests(interrupt_tests DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 120 RESOURCE_LOCK hostedby_interrupt_peers
                       COST 120)
endif()
