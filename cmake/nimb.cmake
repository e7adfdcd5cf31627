# nimb_library(<name> [DEPS <targets>...] [TEST_DEPS <targets>...] [LABEL <label>]
#              [SUBDIRS <folders>...] [THREAD_TESTS <files>...]
#              [UNITY_SKIP <files>...])
#
# Builds the library `nimb_<name>` from every .cpp file of the current folder
# that is not a test (*_test.cpp), a benchmark (*_bench.cpp) or a fuzz target
# (*_fuzz.cpp), under clang with -Werror=thread-safety, and, when tests are
# on, one test program `<name>_tests` from the *_test.cpp files, registered
# with CTest under the label <label>.
# SUBDIRS names subfolders (relative to the current folder) whose .cpp files
# belong to the same library and test programs.
#
# THREAD_TESTS names test files (of this folder, without a path) that run many
# threads. They form a second test program, `<name>_thread_tests`, whose tests
# carry the label "threads" besides <label>; the ThreadSanitizer build (preset
# `tsan`) runs only the tests with that label. In that build the other test
# program is left out of the default build target, since nothing runs it.
#
# With NIMB_UNITY_TESTS (on by default) each test program is compiled as a
# unity build, NIMB_UNITY_BATCH test files per unit: most of a test file's
# compile time goes to generating the inline code of the gtest, gmock and fmt
# templates it uses, which a unit then does once for all its files. A test
# file that cannot share a unit (file-local names that clash with another
# file's) is named in UNITY_SKIP (path relative to the current folder) and
# compiled on its own.
option(NIMB_UNITY_TESTS "Compile each test program as a unity build" ON)
set(NIMB_UNITY_BATCH 8 CACHE STRING "Test files per unity unit")

function(nimb_unity_tests target)
  if(NIMB_UNITY_TESTS)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON
                          UNITY_BUILD_BATCH_SIZE ${NIMB_UNITY_BATCH})
  endif()
endfunction()

function(nimb_library name)
  cmake_parse_arguments(ARG "" "LABEL" "DEPS;TEST_DEPS;SOURCES;THREAD_TESTS;SUBDIRS;UNITY_SKIP" ${ARGN})
  if(NOT ARG_LABEL)
    set(ARG_LABEL ${name})
  endif()
  set(globs ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  foreach(sub ${ARG_SUBDIRS})
    list(APPEND globs ${CMAKE_CURRENT_SOURCE_DIR}/${sub}/*.cpp)
  endforeach()
  file(GLOB all_src CONFIGURE_DEPENDS ${globs})
  set(lib_src ${ARG_SOURCES})
  set(test_src)
  set(thread_test_src)
  set(thread_test_names ${ARG_THREAD_TESTS})
  foreach(f ${all_src})
    get_filename_component(base ${f} NAME)
    if(f MATCHES "_test\\.cpp$")
      if(base IN_LIST thread_test_names)
        list(APPEND thread_test_src ${f})
        list(REMOVE_ITEM thread_test_names ${base})
      else()
        list(APPEND test_src ${f})
      endif()
    elseif(NOT f MATCHES "_(bench|fuzz)\\.cpp$" AND NOT f MATCHES "/main\\.cpp$")
      list(APPEND lib_src ${f})
    endif()
  endforeach()
  if(thread_test_names)
    message(FATAL_ERROR "nimb_library(${name}): THREAD_TESTS names no test file of "
                        "${CMAKE_CURRENT_SOURCE_DIR}: ${thread_test_names}")
  endif()

  add_library(nimb_${name} STATIC ${lib_src})
  target_include_directories(nimb_${name} PUBLIC ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR})
  target_link_libraries(nimb_${name} PUBLIC ${ARG_DEPS})
  # Under clang the lock annotations (foundation/thread_annotations.h) are
  # checked, and a report is an error; scripts/thread-safety-check.sh runs
  # the same analysis over every library.
  if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    target_compile_options(nimb_${name} PRIVATE -Wthread-safety -Werror=thread-safety)
  endif()

  if(NOT NIMB_TESTS)
    return()
  endif()
  if(ARG_UNITY_SKIP)
    set_source_files_properties(${ARG_UNITY_SKIP} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
  endif()
  set(thread_sanitizer OFF)
  if(NIMB_SANITIZE MATCHES "thread")
    set(thread_sanitizer ON)
  endif()
  if(test_src)
    add_executable(${name}_tests ${test_src})
    if(thread_sanitizer)
      set_property(TARGET ${name}_tests PROPERTY EXCLUDE_FROM_ALL ON)
    endif()
    target_link_libraries(${name}_tests PRIVATE nimb_${name} ${ARG_TEST_DEPS}
                          GTest::gmock GTest::gtest_main)
    nimb_unity_tests(${name}_tests)
    gtest_discover_tests(${name}_tests
      DISCOVERY_MODE PRE_TEST
      WORKING_DIRECTORY ${PROJECT_BINARY_DIR}
      PROPERTIES LABELS ${ARG_LABEL} TIMEOUT 300)
  endif()
  if(thread_test_src)
    add_executable(${name}_thread_tests ${thread_test_src})
    target_link_libraries(${name}_thread_tests PRIVATE nimb_${name} ${ARG_TEST_DEPS}
                          GTest::gmock GTest::gtest_main)
    nimb_unity_tests(${name}_thread_tests)
    # LABELS is given twice: the discovered tests' properties are passed on
    # as a flat list, so a two-label list would fall apart, while CTest adds
    # up the labels of repeated LABELS entries.
    gtest_discover_tests(${name}_thread_tests
      DISCOVERY_MODE PRE_TEST
      WORKING_DIRECTORY ${PROJECT_BINARY_DIR}
      PROPERTIES LABELS ${ARG_LABEL} LABELS threads TIMEOUT 300)
  endif()
endfunction()
