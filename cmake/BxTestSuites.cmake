# bx_add_gtest_suites(TARGET [LABELS l] [ENVIRONMENT NAME=VALUE] [TIMEOUT s] [EXCLUDE regex]
#                     [ONE_THREAD regex])
# registers one CTest test per GoogleTest test suite of TARGET, named after the
# suite and running its cases with --gtest_filter=SUITE.*.
#
# One process per suite, not per case: a sanitized test process spends a few
# hundred milliseconds starting up, which over some 1600 cases made up most of
# the test run. A suite's cases share one fixture type and already run in one
# process under a plain gtest run; a case's failure still names the case in the
# suite's output.
#
# The suites are listed when CTest runs (the executable is asked once, again
# only after it was rebuilt or these arguments changed). EXCLUDE leaves out suites whose names match the
# regular expression: those that only run inside a wrapper registered on its
# own (the network namespace cases). Suites matching ONE_THREAD are labelled
# "unit" alone.
set(_bx_suites_script ${CMAKE_CURRENT_LIST_DIR}/BxListSuites.cmake)

function(bx_add_gtest_suites target)
  cmake_parse_arguments(S "" "LABELS;TIMEOUT;EXCLUDE;ENVIRONMENT;ONE_THREAD" "" ${ARGN})
  if(NOT S_TIMEOUT)
    set(S_TIMEOUT 1200)
  endif()
  set(_base ${CMAKE_CURRENT_BINARY_DIR}/${target})
  set(_list ${_base}_suites.cmake)
  set(_include ${_base}_include.cmake)
  file(GENERATE OUTPUT ${_include} CONTENT
"set(_exe \"$<TARGET_FILE:${target}>\")
if(NOT EXISTS \"\${_exe}\")
  add_test(\"${target}_NOT_BUILT\" \"${target}_NOT_BUILT\")
  return()
endif()
if(NOT EXISTS \"${_list}\" OR \"\${_exe}\" IS_NEWER_THAN \"${_list}\" OR
   \"${_include}\" IS_NEWER_THAN \"${_list}\")
  execute_process(COMMAND \"${CMAKE_COMMAND}\" -D \"EXE=\${_exe}\" -D \"OUT=${_list}\"
                  -D \"LABELS=${S_LABELS}\" -D \"TIMEOUT=${S_TIMEOUT}\" -D \"EXCLUDE=${S_EXCLUDE}\" -D \"ONE_THREAD=${S_ONE_THREAD}\"
                  -D \"ENVIRONMENT=${S_ENVIRONMENT}\" -D \"WORKDIR=${CMAKE_CURRENT_BINARY_DIR}\"
                  -P \"${_bx_suites_script}\" RESULT_VARIABLE _rc)
  if(NOT _rc EQUAL 0)
    add_test(\"${target}_LIST_FAILED\" \"${target}_LIST_FAILED\")
    return()
  endif()
endif()
include(\"${_list}\")
")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${_include})
endfunction()
