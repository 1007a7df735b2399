# How test programs are built. The sanitized test build is most of the test
# command's time, and most of that is compiling test files: each pulls in
# GoogleTest and GoogleMock and emits their templates again. A unity build
# compiles a suite's files in a few larger units, so those are parsed and
# emitted once per unit instead of once per file.
option(BX_UNITY_TESTS "Compile each test program's files in unity batches" ON)
set(BX_UNITY_TESTS_BATCH 8 CACHE STRING "Test files per unity batch")

# Suites that run only inside a wrapper registered on its own (a network
# namespace); the plain registration of their programs leaves them out.
set(BX_WRAPPED_SUITES "Netns" CACHE STRING "Regex of test suites registered only through a wrapper")

# bx_test_executable(TARGET [NO_UNITY]) applies the test build's settings to a
# test program.
function(bx_test_executable target)
  cmake_parse_arguments(E "NO_UNITY" "" "" ${ARGN})
  if(BX_UNITY_TESTS AND NOT E_NO_UNITY)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${BX_UNITY_TESTS_BATCH})
  endif()
  # A position-dependent executable starts faster under AddressSanitizer (no
  # relocation of its instrumented data); ThreadSanitizer keeps PIE.
  if(NOT "thread" IN_LIST BX_SANITIZE)
    target_link_options(${target} PRIVATE -no-pie)
  endif()
endfunction()
