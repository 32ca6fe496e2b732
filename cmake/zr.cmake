# One helper makes every package: a static library (or an interface library when it has no
# sources) named zr_<path under src with / and - as _>, its GoogleTest binary, its fuzz replays.
#
#   zr_package(
#     SOURCES a.cc b.cc            # library sources (none: header-only)
#     DEPS zr_rt zr_log            # what the package may include and link
#     TESTS a_test.cc b_test.cc    # one test binary per package
#     TEST_DEPS GTest::gmock       # extra test-only dependencies
#     CONCURRENCY_TESTS c_test.cc  # a second binary, labelled "concurrency", also run under TSan
#     TEST_TIMEOUT 120             # seconds for each test (default 120)
#     FUZZ name:source.cc          # fuzz target; corpus in testdata/fuzz/<name>/, replayed in CTest
#   )
get_filename_component(ZR_ROOT ${CMAKE_CURRENT_LIST_DIR}/.. ABSOLUTE)

set(ZR_WARNINGS -Wall -Wextra -Werror -Wno-unused-parameter -Wno-missing-field-initializers)
add_library(zr_flags INTERFACE)
# -pthread everywhere (RE2 asks it of the code that uses it): the test programs share one
# precompiled header, which every program must compile with the same flags to use.
target_compile_options(zr_flags INTERFACE ${ZR_WARNINGS} -pthread)
target_include_directories(zr_flags INTERFACE ${ZR_ROOT}/src)
target_compile_definitions(zr_flags INTERFACE ZR_SOURCE_ROOT="${ZR_ROOT}")
if(ZR_SANITIZE STREQUAL "address")
  target_compile_options(zr_flags INTERFACE -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  target_link_options(zr_flags INTERFACE -fsanitize=address,undefined)
  target_compile_definitions(zr_flags INTERFACE ZR_SANITIZER=1)
elseif(ZR_SANITIZE STREQUAL "thread")
  target_compile_options(zr_flags INTERFACE -fsanitize=thread -fno-omit-frame-pointer)
  target_link_options(zr_flags INTERFACE -fsanitize=thread)
  target_compile_definitions(zr_flags INTERFACE ZR_SANITIZER=1 ZR_TSAN=1)
endif()
# Symbol names in stack dumps.
target_link_options(zr_flags INTERFACE -rdynamic)

# ZR_FUZZ (with clang): also build a libFuzzer binary <name>_fuzzer for every FUZZ entry.
option(ZR_FUZZ "build libFuzzer binaries (clang)" OFF)
if(ZR_FUZZ)
  target_compile_options(zr_flags INTERFACE -fsanitize=fuzzer-no-link,address,undefined)
  target_link_options(zr_flags INTERFACE -fsanitize=address,undefined)
endif()

if(NOT TARGET zr_concurrency_tests)
  add_custom_target(zr_concurrency_tests)
endif()

function(zr_target_name out dir)
  file(RELATIVE_PATH rel ${ZR_ROOT}/src ${dir})
  string(REPLACE "/" "_" rel "${rel}")
  string(REPLACE "-" "_" rel "${rel}")
  set(${out} "zr_${rel}" PARENT_SCOPE)
endfunction()

option(ZR_UNITY_TESTS "compile each test program's files as one" ON)
option(ZR_TEST_PCH "test programs share one precompiled GoogleTest header" ON)
if(ZR_TEST_PCH)
  add_library(zr_test_pch STATIC ${ZR_ROOT}/cmake/test_pch.cc)
  target_link_libraries(zr_test_pch PRIVATE zr_flags GTest::gtest GTest::gmock Threads::Threads)
  target_precompile_headers(zr_test_pch PRIVATE <gmock/gmock.h> <gtest/gtest.h>)
endif()

function(zr_add_test_binary name sources deps timeout label)
  add_executable(${name} ${sources})
  target_link_libraries(${name} PRIVATE ${deps} zr_flags GTest::gtest_main GTest::gmock Threads::Threads)
  if(ZR_UNITY_TESTS)
    set_target_properties(${name} PROPERTIES UNITY_BUILD ON)
  endif()
  if(ZR_TEST_PCH)
    target_precompile_headers(${name} REUSE_FROM zr_test_pch)
  endif()
  set(props TIMEOUT ${timeout})
  if(label)
    list(APPEND props LABELS ${label})
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                       WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR} PROPERTIES ${props})
endfunction()

# Every file a package names must exist: a misspelt or removed name would otherwise drop its
# sources or a whole test file's cases without a word.
function(zr_check_exist)
  foreach(f ${ARGN})
    if(IS_ABSOLUTE ${f})
      set(p ${f})
    else()
      set(p ${CMAKE_CURRENT_SOURCE_DIR}/${f})
    endif()
    if(NOT EXISTS ${p})
      message(FATAL_ERROR "${CMAKE_CURRENT_SOURCE_DIR}: ${f} does not exist")
    endif()
  endforeach()
endfunction()

function(zr_package)
  cmake_parse_arguments(P "" "TEST_TIMEOUT" "SOURCES;DEPS;TESTS;TEST_DEPS;CONCURRENCY_TESTS;FUZZ" ${ARGN})
  zr_check_exist(${P_SOURCES} ${P_TESTS} ${P_CONCURRENCY_TESTS})
  zr_target_name(lib ${CMAKE_CURRENT_SOURCE_DIR})
  if(NOT P_TEST_TIMEOUT)
    set(P_TEST_TIMEOUT 120)
  endif()
  if(P_SOURCES)
    add_library(${lib} STATIC ${P_SOURCES})
    target_link_libraries(${lib} PUBLIC zr_flags ${P_DEPS})
    zr_pgo_sources(${lib} ${P_SOURCES})
  else()
    add_library(${lib} INTERFACE)
    target_link_libraries(${lib} INTERFACE zr_flags ${P_DEPS})
  endif()
  string(REGEX REPLACE "^zr_" "" short ${lib})
  if(P_TESTS)
    zr_add_test_binary(${short}_test "${P_TESTS}" "${lib};${P_TEST_DEPS}" ${P_TEST_TIMEOUT} "")
  endif()
  if(P_CONCURRENCY_TESTS)
    zr_add_test_binary(${short}_concurrency_test "${P_CONCURRENCY_TESTS}" "${lib};${P_TEST_DEPS}"
                       ${P_TEST_TIMEOUT} concurrency)
    add_dependencies(zr_concurrency_tests ${short}_concurrency_test)
  endif()
  foreach(f ${P_FUZZ})
    string(REPLACE ":" ";" parts ${f})
    list(GET parts 0 fname)
    list(GET parts 1 fsrc)
    zr_check_exist(${fsrc} testdata/fuzz/${fname})
    # The replay binary runs every corpus file through the target; the same source builds a
    # libFuzzer binary with scripts/fuzz.sh.
    add_executable(${fname}_fuzz_replay ${fsrc} ${ZR_ROOT}/src/rt/testing/fuzz_replay_main.cc)
    target_link_libraries(${fname}_fuzz_replay PRIVATE ${lib} ${P_TEST_DEPS} zr_flags)
    add_test(NAME ${fname}_fuzz_replay
             COMMAND ${fname}_fuzz_replay ${CMAKE_CURRENT_SOURCE_DIR}/testdata/fuzz/${fname})
    set_tests_properties(${fname}_fuzz_replay PROPERTIES TIMEOUT ${P_TEST_TIMEOUT})
    if(ZR_FUZZ)
      add_executable(${fname}_fuzzer ${fsrc})
      target_link_libraries(${fname}_fuzzer PRIVATE ${lib} ${P_TEST_DEPS} zr_flags)
      target_compile_options(${fname}_fuzzer PRIVATE -fsanitize=fuzzer,address,undefined)
      target_link_options(${fname}_fuzzer PRIVATE -fsanitize=fuzzer,address,undefined)
    endif()
  endforeach()
endfunction()

function(zr_add_packages dir)
  file(GLOB_RECURSE lists RELATIVE ${dir} ${dir}/*/CMakeLists.txt)
  list(SORT lists)
  foreach(l ${lists})
    get_filename_component(d ${l} DIRECTORY)
    add_subdirectory(${dir}/${d} ${CMAKE_BINARY_DIR}/src/${d})
  endforeach()
endfunction()
