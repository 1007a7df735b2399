# What makes the build faster and changes nothing in what it makes.
#
# Unity batches: each target compiles its files a few at a time in one unit,
# so shared headers (the standard library, JSON, GoogleTest) are parsed and
# their templates emitted once per batch instead of once per file. Every
# build uses them, so all builds compile the same units. Names private to a
# file (anonymous namespaces, statics) must therefore be distinct within a
# target.
option(BX_UNITY "Compile each target's files in unity batches" ON)
set(BX_UNITY_BATCH 8 CACHE STRING "Files per unity batch")
if(BX_UNITY)
  set(CMAKE_UNITY_BUILD ON)
  set(CMAKE_UNITY_BUILD_BATCH_SIZE ${BX_UNITY_BATCH})
endif()

# lld, when installed, links in a fraction of the time of the default linker.
find_program(BX_LLD_PROGRAM ld.lld)
option(BX_USE_LLD "Link with lld when it is installed" ON)
if(BX_USE_LLD AND BX_LLD_PROGRAM)
  add_link_options(-fuse-ld=lld)
  message(STATUS "Linker: lld (${BX_LLD_PROGRAM})")
endif()

# A compiler cache, when installed, serves files compiled before.
find_program(BX_CCACHE_PROGRAM ccache)
option(BX_USE_CCACHE "Compile through ccache when it is installed" ON)
if(BX_USE_CCACHE AND BX_CCACHE_PROGRAM AND NOT CMAKE_CXX_COMPILER_LAUNCHER)
  set(CMAKE_C_COMPILER_LAUNCHER ${BX_CCACHE_PROGRAM})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${BX_CCACHE_PROGRAM})
  message(STATUS "Compiler cache: ${BX_CCACHE_PROGRAM}")
endif()
