# BX_SANITIZE selects sanitizers for the whole tree ("address;undefined" or "thread").
if(BX_SANITIZE)
  set(_bx_san_flags "")
  foreach(s IN LISTS BX_SANITIZE)
    list(APPEND _bx_san_flags "-fsanitize=${s}")
  endforeach()
  list(APPEND _bx_san_flags -fno-omit-frame-pointer)
  if("undefined" IN_LIST BX_SANITIZE)
    list(APPEND _bx_san_flags -fno-sanitize-recover=undefined)
  endif()
  add_compile_options(${_bx_san_flags})
  add_link_options(${_bx_san_flags})
  message(STATUS "Sanitizers: ${BX_SANITIZE}")
endif()

# BX_FUZZ instruments the whole tree for libFuzzer's coverage feedback; the fuzz
# targets link the libFuzzer driver (tests/fuzz).
if(BX_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "BX_FUZZ needs clang (CC=clang CXX=clang++); the g++ build runs the targets "
                        "through their own mutation engine instead")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()
