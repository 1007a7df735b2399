# Lists the GoogleTest suites of EXE and writes OUT, a CTest file with one test
# per suite (see BxTestSuites.cmake). Run with cmake -P when CTest starts.
execute_process(COMMAND "${EXE}" --gtest_list_tests OUTPUT_VARIABLE _out ERROR_VARIABLE _err
                RESULT_VARIABLE _rc TIMEOUT 120 WORKING_DIRECTORY "${WORKDIR}")
if(NOT _rc EQUAL 0)
  message(FATAL_ERROR "${EXE} --gtest_list_tests failed (${_rc}):\n${_out}\n${_err}")
endif()

# Only the suite lines matter ("Suite." or "Prefix/Suite.  # TypeParam = ...");
# case lines are indented. List separators and brackets in parameter dumps
# would upset CMake's list handling, so they go first.
string(REGEX REPLACE "[][;]" "_" _out "${_out}")
string(REPLACE "\n" ";" _lines "${_out}")
set(_text "")
set(_count 0)
foreach(_line IN LISTS _lines)
  if(NOT _line MATCHES "^([^ .#]+)\\.( +#.*)?$")
    continue()
  endif()
  set(_suite "${CMAKE_MATCH_1}")
  if(EXCLUDE AND _suite MATCHES "${EXCLUDE}")
    continue()
  endif()
  set(_labels "${LABELS}")
  if(ONE_THREAD AND _suite MATCHES "${ONE_THREAD}")
    set(_labels "unit")
  endif()
  string(APPEND _text
    "add_test(\"${_suite}\" \"${EXE}\" \"--gtest_filter=${_suite}.*\")\n"
    "set_tests_properties(\"${_suite}\" PROPERTIES LABELS \"${_labels}\" TIMEOUT ${TIMEOUT}"
    " WORKING_DIRECTORY \"${WORKDIR}\"")
  if(ENVIRONMENT)
    string(APPEND _text " ENVIRONMENT \"${ENVIRONMENT}\"")
  endif()
  string(APPEND _text ")\n")
  math(EXPR _count "${_count} + 1")
endforeach()
if(_count EQUAL 0)
  message(FATAL_ERROR "${EXE} lists no test suite")
endif()
# Written whole, then moved, so that an interrupted run leaves no half list.
file(WRITE "${OUT}.tmp" "${_text}")
file(RENAME "${OUT}.tmp" "${OUT}")
