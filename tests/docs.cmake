# The relative links of README.md and docs/: each names a file and heading
# that exist, and every page of docs/ is linked from the README.
if(NOT WIN32)
  add_test(NAME Docs.links
           COMMAND "${CMAKE_COMMAND}" "-DROOT=${PROJECT_SOURCE_DIR}" -P "${CMAKE_CURRENT_SOURCE_DIR}/docs/links.cmake")
  set_tests_properties(Docs.links PROPERTIES TIMEOUT 60)
endif()
