# nimb_library(<name> [DEPS <targets>...] [TEST_DEPS <targets>...] [LABEL <label>])
#
# Builds the library `nimb_<name>` from every .cpp file of the current folder
# that is not a test (*_test.cpp), a benchmark (*_bench.cpp) or a fuzz target
# (*_fuzz.cpp), and, when tests are on, one test program `<name>_tests` from
# the *_test.cpp files, registered with CTest under the label <label>.
function(nimb_library name)
  cmake_parse_arguments(ARG "" "LABEL" "DEPS;TEST_DEPS;SOURCES" ${ARGN})
  if(NOT ARG_LABEL)
    set(ARG_LABEL ${name})
  endif()
  file(GLOB all_src CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  set(lib_src ${ARG_SOURCES})
  set(test_src)
  foreach(f ${all_src})
    if(f MATCHES "_test\\.cpp$")
      list(APPEND test_src ${f})
    elseif(NOT f MATCHES "_(bench|fuzz)\\.cpp$" AND NOT f MATCHES "/main\\.cpp$")
      list(APPEND lib_src ${f})
    endif()
  endforeach()

  add_library(nimb_${name} STATIC ${lib_src})
  target_include_directories(nimb_${name} PUBLIC ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR})
  target_link_libraries(nimb_${name} PUBLIC ${ARG_DEPS})

  if(NIMB_TESTS AND test_src)
    add_executable(${name}_tests ${test_src})
    target_link_libraries(${name}_tests PRIVATE nimb_${name} ${ARG_TEST_DEPS}
                          GTest::gmock GTest::gtest_main)
    gtest_discover_tests(${name}_tests
      DISCOVERY_MODE PRE_TEST
      WORKING_DIRECTORY ${PROJECT_BINARY_DIR}
      PROPERTIES LABELS ${ARG_LABEL} TIMEOUT 300)
  endif()
endfunction()
