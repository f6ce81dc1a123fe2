# Helpers shared by every folder.

# vistrel_library(NAME SOURCES ... [DEPS ...])
# One library per folder; headers are included as "folder/file.h" from ocellib/ or the top level.
function(vistrel_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/ocellib ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
endfunction()

# vistrel_tests(NAME SOURCES ... [DEPS ...])
# One gtest executable per folder, each test registered with CTest.
# Tests find committed fixtures through VISTREL_SOURCE_DIR and their build outputs through
# VISTREL_BINARY_DIR.
function(vistrel_tests name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main
                                        Threads::Threads)
  target_compile_definitions(${name} PRIVATE VISTREL_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
                                             VISTREL_BINARY_DIR="${PROJECT_BINARY_DIR}")
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
endfunction()

# vistrel_skipped_test(TEST REASON)
# A test that skips itself in this build tree because data it needs is not there: one line in
# skipped-tests.txt of the build tree, which make test prints after CTest's summary.
function(vistrel_skipped_test test reason)
  file(APPEND "${PROJECT_BINARY_DIR}/skipped-tests.txt" "  ${test}: ${reason}\n")
endfunction()
