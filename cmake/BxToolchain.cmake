# Tools that make the build faster and change nothing in what it makes: lld,
# when installed, links in a fraction of the time of the default linker; a
# compiler cache, when installed, serves files compiled before.
find_program(BX_LLD_PROGRAM ld.lld)
option(BX_USE_LLD "Link with lld when it is installed" ON)
if(BX_USE_LLD AND BX_LLD_PROGRAM)
  add_link_options(-fuse-ld=lld)
  message(STATUS "Linker: lld (${BX_LLD_PROGRAM})")
endif()

find_program(BX_CCACHE_PROGRAM ccache)
option(BX_USE_CCACHE "Compile through ccache when it is installed" ON)
if(BX_USE_CCACHE AND BX_CCACHE_PROGRAM AND NOT CMAKE_CXX_COMPILER_LAUNCHER)
  set(CMAKE_C_COMPILER_LAUNCHER ${BX_CCACHE_PROGRAM})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${BX_CCACHE_PROGRAM})
  message(STATUS "Compiler cache: ${BX_CCACHE_PROGRAM}")
endif()
