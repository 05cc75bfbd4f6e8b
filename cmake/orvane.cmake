# Small helpers shared by every folder: one library per folder, one test
# executable per library, benchmarks beside the code.

# orvane_add_test(<library> SOURCES <files...> [DEPS <targets...>])
# Builds <library>_test from the given sources and registers it with CTest.
function(orvane_add_test lib)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  if(NOT ORVANE_BUILD_TESTS)
    return()
  endif()
  set(name ${lib}_test)
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${lib} ${ARG_DEPS} GTest::gtest_main GTest::gmock)
  orvane_test_code(${name})
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    # Parsing gtest's headers costs seconds per unit: once per program.
    # Not with GCC 12, which then warns falsely (-Warray-bounds) in
    # std::string code of some files.
    target_precompile_headers(${name} PRIVATE <gtest/gtest.h>)
  endif()
  # Test files share most of what they include (gtest, gmock, the library's
  # headers): compiled eight to a unit, each tree builds several times
  # faster. Their file-local names must differ within a program.
  set_target_properties(${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 8)
  orvane_copy_runtime_dlls(${name})
  add_test(NAME ${name} COMMAND ${name} --gtest_brief=1)
  # Under Wine every test program shares one emulated system with those
  # running beside it: a suite that takes seconds alone can take minutes.
  if(WIN32)
    set_tests_properties(${name} PROPERTIES TIMEOUT 600)
  else()
    set_tests_properties(${name} PROPERTIES TIMEOUT 300)
  endif()
endfunction()

# orvane_test_code(<target>)
# How code that only tests run is compiled (test programs, the contract
# suites in testing/).
function(orvane_test_code target)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    # Test files are most of the build's time, and GCC's -O2 and full debug
    # info (variable tracking) most of theirs: the code under test is the
    # libraries', built as shipped; the test's own needs no optimizer, and
    # line tables are all its backtraces need. -Og halves a test file's time.
    target_compile_options(${target} PRIVATE $<$<CONFIG:RelWithDebInfo>:-Og -g1>)
  endif()
endfunction()

# orvane_copy_runtime_dlls(<executable>)
# On Windows, copies the DLLs of the imported libraries the executable links
# (libgcrypt, libgpg-error) beside it after each link, where both Windows and
# Wine look first; that is also how they ship. Elsewhere it does nothing.
function(orvane_copy_runtime_dlls target)
  if(NOT WIN32)
    return()
  endif()
  set(dlls $<TARGET_RUNTIME_DLLS:${target}>)
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND "$<$<BOOL:${dlls}>:${CMAKE_COMMAND};-E;copy_if_different;${dlls};$<TARGET_FILE_DIR:${target}>>"
    COMMAND_EXPAND_LISTS VERBATIM)
endfunction()

# orvane_add_benchmark(<name> SOURCES <files...> DEPS <targets...>)
function(orvane_add_benchmark name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  if(NOT ORVANE_BUILD_BENCHMARKS)
    return()
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} benchmark::benchmark benchmark::benchmark_main)
endfunction()

# orvane_add_fuzzer(<name> SOURCES <files...> DEPS <targets...>)
# A libFuzzer target; built only with -DORVANE_FUZZ=ON and clang. The folder's
# `<name>_corpus` directory, if any, seeds it.
function(orvane_add_fuzzer name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  if(NOT ORVANE_FUZZ)
    return()
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_libraries(${name} PRIVATE ${ARG_DEPS})
endfunction()
