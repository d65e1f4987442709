# orvane_library(<name> [DEPS <targets>...])
# Builds every .cpp below the calling folder into one static library
# orvane_<name>. A folder without sources yet becomes an interface target so
# that dependants can already name it.
function(orvane_library name)
  cmake_parse_arguments(ARG "" "" "DEPS;PUBLIC_DEPS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS
       ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.c)
  set(target orvane_${name})
  if(sources)
    add_library(${target} STATIC ${sources})
    target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR})
    target_compile_options(${target} PRIVATE -Wall -Wextra)
    # Sources compile eight to a unit: most of a small source's time goes to
    # parsing the same standard and project headers, and CI compiles the tree
    # twice (plain and sanitized) on two cores. File-local names must
    # therefore differ across a library, as they do across a test folder.
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 8)
    if(ARG_DEPS)
      target_link_libraries(${target} PUBLIC ${ARG_DEPS})
    endif()
  else()
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${PROJECT_SOURCE_DIR})
    if(ARG_DEPS)
      target_link_libraries(${target} INTERFACE ${ARG_DEPS})
    endif()
  endif()
endfunction()

# orvane_test_options(<target>)
# Warnings on; in the optimised build, test code itself (not the code under
# test, which keeps the project's flags) is compiled at -O1 with line tables
# only: test files are most of the build, and this takes about a third off
# each while a failure still names file and line. Under the sanitizers test
# code is not optimised at all and not instrumented for the fuzzer's coverage
# (nothing fuzzes it): clang's sanitizers at -O1 take three times as long on
# a test file as at -O0, the test code still runs checked, and the code under
# test keeps its optimised, instrumented build.
function(orvane_test_options target)
  if(ORVANE_SANITIZE)
    set(test_flags -O0 -g1)
  else()
    set(test_flags -O1 -g1)
  endif()
  target_compile_options(${target} PRIVATE -Wall -Wextra "$<$<CONFIG:RelWithDebInfo>:${test_flags}>")
  if(ORVANE_BUILD_FUZZ)
    target_compile_options(${target} PRIVATE -fno-sanitize=fuzzer-no-link)
  endif()
  # Under the sanitizers GCC 12 reports std::regex's std::function members as
  # maybe uninitialized once several test files share a unit; the report is
  # about the library's code, not ours.
  if(ORVANE_SANITIZE AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(${target} PRIVATE -Wno-maybe-uninitialized)
  endif()
endfunction()

# orvane_test(<name> [DEPS <targets>...] [SANITIZER_SHARDS <n>] [PRIVATE_JACK])
# One GoogleTest executable test_<name> from every .cpp in the calling folder,
# each test registered with CTest. PRIVATE_JACK: the folder's tests start
# JACK servers, and each test process gets a JACK world of its own
# (tests/fixtures/private_jack_world_main.cpp). In the sanitizer build a
# folder whose tests share a process safely may ask to run as n CTest tests
# instead, each one process running every n-th test: a sanitized program
# takes a third of a second just to start, which over a thousand tests is
# minutes of CI.
function(orvane_test name)
  cmake_parse_arguments(ARG "PRIVATE_JACK" "SANITIZER_SHARDS" "DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(NOT sources)
    return()
  endif()
  set(target test_${name})
  add_executable(${target} ${sources})
  orvane_test_options(${target})
  # CTest starts the program once per test, over a thousand times a run: a
  # position-dependent program starts without relocating its data, a quarter
  # faster under the sanitizers.
  target_link_options(${target} PRIVATE -no-pie)
  # Test files compile six to a unit: most of a test file's time is spent
  # parsing the same standard and test headers, and batching halves the tests'
  # build. Their file-local names must therefore differ across a folder;
  # values the tests share live in fixtures/test_values.h.
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 6)
  # Every unit parses GoogleTest's and gmock's headers, a second or more each
  # time: they are parsed once, into the precompiled header of orvane_test_pch
  # (tests/CMakeLists.txt), which every test executable reuses.
  target_precompile_headers(${target} REUSE_FROM orvane_test_pch)
  if(ARG_PRIVATE_JACK)
    set(test_main orvane_private_jack_main)
  else()
    set(test_main GTest::gtest_main)
  endif()
  target_link_libraries(${target} PRIVATE ${ARG_DEPS} orvane_test_fixtures
                        GTest::gtest GTest::gmock ${test_main})
  if(ORVANE_SANITIZE AND ARG_SANITIZER_SHARDS)
    math(EXPR last "${ARG_SANITIZER_SHARDS} - 1")
    foreach(shard RANGE ${last})
      add_test(NAME ${name}.shard_${shard} COMMAND ${target} --gtest_brief=1
               WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
      set_tests_properties(${name}.shard_${shard} PROPERTIES
                           LABELS ${name}
                           ENVIRONMENT "GTEST_TOTAL_SHARDS=${ARG_SANITIZER_SHARDS};GTEST_SHARD_INDEX=${shard}")
    endforeach()
  else()
    gtest_discover_tests(${target} DISCOVERY_TIMEOUT 60
                         PROPERTIES LABELS ${name})
  endif()
endfunction()
