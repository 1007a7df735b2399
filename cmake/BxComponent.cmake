# bx_component(NAME DIR DEPS ...) makes the static, position-independent library
# bxcore_NAME from every .cpp in DIR. libbxcore.so takes all components whole;
# tests link only the components they exercise, so one component's build does
# not wait on another's.
set_property(GLOBAL PROPERTY BX_CORE_COMPONENTS "")
set(BX_TEST_LABEL "" CACHE STRING "Define only the test suites that carry this label")

function(bx_component name)
  cmake_parse_arguments(C "" "DIR" "DEPS" ${ARGN})
  if(NOT C_DIR)
    set(C_DIR ${name})
  endif()
  file(GLOB_RECURSE _srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${C_DIR}/*.cpp)
  if(NOT _srcs)
    # A component without sources yet still carries its include paths and deps.
    add_library(bxcore_${name} INTERFACE)
    target_include_directories(bxcore_${name}
      INTERFACE ${PROJECT_SOURCE_DIR}/include ${PROJECT_SOURCE_DIR}/core)
    target_link_libraries(bxcore_${name} INTERFACE ${C_DEPS} Threads::Threads)
    return()
  endif()
  add_library(bxcore_${name} STATIC ${_srcs})
  target_include_directories(bxcore_${name}
    PUBLIC ${PROJECT_SOURCE_DIR}/include ${PROJECT_SOURCE_DIR}/core)
  target_compile_definitions(bxcore_${name} PUBLIC BXCORE_BUILDING)
  target_link_libraries(bxcore_${name} PUBLIC ${C_DEPS} Threads::Threads PRIVATE bx_warnings)
  set_property(GLOBAL APPEND PROPERTY BX_CORE_COMPONENTS bxcore_${name})
endfunction()

# bx_test_suite(NAME DIR LIBS ... LABELS ... EXCLUDE regex ONE_THREAD regex)
# builds one GoogleTest executable from every .cpp in tests/DIR (but those
# whose path matches EXCLUDE) and registers its test suites with CTest. Suites
# matching ONE_THREAD start no thread: they keep the "unit" label only, since
# ThreadSanitizer has nothing to find in them and they are among the longest.
function(bx_test_suite name)
  cmake_parse_arguments(T "" "DIR;EXCLUDE;ONE_THREAD" "LIBS;LABELS" ${ARGN})
  if(NOT T_DIR)
    set(T_DIR ${name})
  endif()
  if(NOT T_LABELS)
    set(T_LABELS unit)
  endif()
  # A build for one label (the ThreadSanitizer build) defines only its suites.
  if(BX_TEST_LABEL AND NOT BX_TEST_LABEL IN_LIST T_LABELS)
    return()
  endif()
  file(GLOB_RECURSE _srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${T_DIR}/*.cpp)
  if(T_EXCLUDE)
    list(FILTER _srcs EXCLUDE REGEX "${T_EXCLUDE}")
  endif()
  if(NOT _srcs)
    return()
  endif()
  add_executable(${name}_tests ${_srcs})
  target_include_directories(${name}_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
  target_link_libraries(${name}_tests PRIVATE ${T_LIBS} bx_test_support GTest::gtest_main GTest::gmock
                        bx_warnings)
  bx_test_executable(${name}_tests)
  # CTest labels take one text; several labels join with "-" and ctest -L
  # matches any of them as a regular expression.
  list(JOIN T_LABELS "-" _labels)
  bx_add_gtest_suites(${name}_tests LABELS "${_labels}" EXCLUDE "${BX_WRAPPED_SUITES}" ONE_THREAD "${T_ONE_THREAD}"
                      ENVIRONMENT "BX_FIXTURES=${CMAKE_CURRENT_SOURCE_DIR}/fixtures")
  if("threads" IN_LIST T_LABELS)
    add_dependencies(bx_threads_tests ${name}_tests)
  endif()
endfunction()
