# How test programs are built.

# Options for test programs' own files only; the code under test keeps the
# build's own. The test command compiles test files without optimisation,
# which halves their compile time, while what they test runs as optimised as
# ever.
set(BX_TEST_CODE_OPTIONS "" CACHE STRING "Compile options for test programs' own files")

# Suites that run only inside a wrapper registered on its own (a network
# namespace); the plain registration of their programs leaves them out.
set(BX_WRAPPED_SUITES "Netns" CACHE STRING "Regex of test suites registered only through a wrapper")

# bx_test_executable(TARGET) applies the test build's settings to a test
# program.
function(bx_test_executable target)
  if(BX_TEST_CODE_OPTIONS)
    target_compile_options(${target} PRIVATE ${BX_TEST_CODE_OPTIONS})
  endif()
  # A position-dependent executable starts faster under AddressSanitizer (no
  # relocation of its instrumented data); ThreadSanitizer keeps PIE.
  if(NOT "thread" IN_LIST BX_SANITIZE)
    target_link_options(${target} PRIVATE -no-pie)
  endif()
endfunction()
