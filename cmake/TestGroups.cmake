# The tests of a GoogleTest program as ctest sees them, declared from the program's
# own list when ctest runs (again whenever the program, the slow lists or this
# script changed): the quick tests of a suite in groups of one process each, the
# slow ones each in a process of their own.
#
# A process costs its start and its exit: about 0.3 s in the sanitizer tree, where
# most of the tests take less, so one process per test spent most of that tree's
# test stage starting programs. Up to ten quick tests of a suite share a process, as
# they do under --gtest_repeat and --gtest_shuffle (the test main puts back what a
# test changes). The slow tests are those that .ci/test-costs names (over 2 s in a
# cold run of either tree, scripts/test-costs): they keep a process each, so that
# the long ones still spread over the cores. A failed group names its failed tests
# in its output.
#
#   pt_discover_tests(TARGET [PROPERTIES name value ...])

set(PT_TEST_GROUPS_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/TestGroupsAdd.cmake)

function(pt_discover_tests target)
  cmake_parse_arguments(PARSE_ARGV 1 ARG "" "" "PROPERTIES")
  set(listed "${CMAKE_CURRENT_BINARY_DIR}/${target}_groups.cmake")
  set(include_file "${CMAKE_CURRENT_BINARY_DIR}/${target}_groups_include.cmake")
  # The properties travel as one value: lists are joined with a separator that no
  # property value holds.
  string(REPLACE ";" "|" properties "${ARG_PROPERTIES}")
  set(slow_lists "${PROJECT_SOURCE_DIR}/.ci/test-costs/build.txt|${PROJECT_SOURCE_DIR}/.ci/test-costs/build-asan.txt")
  file(GENERATE OUTPUT ${include_file} CONTENT
"set(TEST_EXECUTABLE [==[$<TARGET_FILE:${target}>]==])
set(TEST_WORKING_DIR [==[${CMAKE_CURRENT_BINARY_DIR}]==])
set(TEST_PROPERTIES [==[${properties}]==])
set(SLOW_LISTS [==[${slow_lists}]==])
set(OUTPUT [==[${listed}]==])
if(NOT EXISTS \"\${TEST_EXECUTABLE}\")
  add_test(${target}_NOT_BUILT ${target}_NOT_BUILT)
  return()
endif()
set(stale FALSE)
foreach(input \"\${TEST_EXECUTABLE}\" [==[${PT_TEST_GROUPS_SCRIPT}]==] [==[${PROJECT_SOURCE_DIR}/.ci/test-costs/build.txt]==] [==[${PROJECT_SOURCE_DIR}/.ci/test-costs/build-asan.txt]==])
  if(NOT EXISTS \"\${OUTPUT}\" OR \"\${input}\" IS_NEWER_THAN \"\${OUTPUT}\")
    set(stale TRUE)
  endif()
endforeach()
if(stale)
  include([==[${PT_TEST_GROUPS_SCRIPT}]==])
endif()
include(\"\${OUTPUT}\")
")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${include_file})
endfunction()
