# Helpers that keep a new subsystem to a few lines:
#   lumen_library(<subsystem> SOURCES ... [DEPS ...] [PKG ...])  -> static lumen_<subsystem>
#   lumen_test_binary(<name> SOURCES ... [DEPS ...] [ENV_SET VAR=value]
#                     [FIXTURES fixture ...] [COMPUTES])   -> GoogleTest binary <name>
#     COMPUTES optimises the test sources themselves: for tests whose own code
#     does much of their work (reference kernels, signal analysis, pictures
#     made for every push); the others are compiled unoptimised.
#     ENV_SET sets one environment variable for every test of the binary
#     (EGL_PLATFORM=surfaceless for binaries that touch GL); FIXTURES names
#     CTest fixtures (FIXTURES_SETUP tests) every test of it requires.
#     SUITE_PROCESSORS Suite=N ... gives the ctest entries of a suite whose
#     work is heavy (encoders, decoders, many processes run one after
#     another) ctest's PROCESSORS N: ctest then runs only as many other
#     entries beside it as its -j leaves. tools/test gives ctest twice as
#     many slots as processors, so N is twice the processors the work keeps
#     busy. Suite=serial runs the suite's entries alone (RUN_SERIAL), for a
#     suite that measures how the process's threads are scheduled.
#   lumen_benchmark(<name> SOURCES ... [DEPS ...])               -> Google Benchmark binary
#   lumen_fuzz_target(<name> SOURCES ... [DEPS ...])             -> libFuzzer target <name>
#     SOURCES define LLVMFuzzerTestOneInput; testdata/fuzz/<name>/ holds its seed
#     corpus and every saved crash input. The default build links the entry point
#     with a replay driver (<name>_fuzz_replay) and the ctest test fuzz_<name>
#     runs each input of that folder once; with LUMEN_FUZZ (tools/fuzz, clang)
#     it is the libFuzzer binary <name>_fuzz.
# Test suites whose name contains "Integration" are labelled integration,
# those containing "Slow" are labelled slow (left out of tools/test and CI).
# Suites containing "SerialIntegration" are integration tests that run alone
# (RUN_SERIAL), for measurements that other load would disturb.

set(LUMEN_TEST_TIMEOUT 120 CACHE STRING "Default per-test time-out in seconds")
# Sanitized builds run slower: ctest's limits and the test main's watchdog
# (testing/gtest_main.cc) are both scaled by this factor.
if(LUMEN_SANITIZE MATCHES "thread")
  set(LUMEN_TEST_TIME_FACTOR 4)
elseif(LUMEN_SANITIZE MATCHES "address")
  set(LUMEN_TEST_TIME_FACTOR 2)
else()
  set(LUMEN_TEST_TIME_FACTOR 1)
endif()
set(LUMEN_TEST_GROUP 32 CACHE STRING "Most tests of one suite that ctest runs in one process")
set(LUMEN_CMAKE_DIR ${CMAKE_CURRENT_LIST_DIR})
option(LUMEN_UNITY_TESTS "Compile test sources a few to a unit" ON)
set(LUMEN_UNITY_BATCH 8 CACHE STRING "Test sources per unit when LUMEN_UNITY_TESTS is on")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/no_unity_tests.txt)
option(LUMEN_UNITY_LIBRARIES "Compile the subsystem libraries' sources a few to a unit" ON)
set(LUMEN_UNITY_LIBRARY_BATCH 8 CACHE STRING "Library sources per unit when LUMEN_UNITY_LIBRARIES is on")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/no_unity_libraries.txt)
# Debug information of the libraries, benchmarks and programs in RelWithDebInfo
# builds: line tables and functions (enough for stack traces, addr2line and
# profiles) cost about a third less compile time than full information with
# local variables and types. Either way the generated code is the same. Tests
# always carry line tables only.
option(LUMEN_FULL_DEBUG_INFO "Full debug information outside the tests (RelWithDebInfo)" OFF)

# Linker of every target: bfd spends a large share of a build linking the
# test and benchmark binaries, lld a small fraction of that. A linker the
# compiler cannot use leaves the compiler's default. Build ids stay SHA-1
# (20 bytes, as bfd writes them): crash records carry them, and lld's own
# default is shorter.
set(LUMEN_LINKER lld CACHE STRING "Linker given as -fuse-ld= when the compiler accepts it (lld, gold, bfd); empty: the compiler's default")
if(LUMEN_LINKER)
  include(CheckLinkerFlag)
  check_linker_flag(CXX "-fuse-ld=${LUMEN_LINKER};-Wl,--build-id=sha1" LUMEN_HAVE_LINKER_${LUMEN_LINKER})
  if(LUMEN_HAVE_LINKER_${LUMEN_LINKER})
    add_link_options(-fuse-ld=${LUMEN_LINKER} -Wl,--build-id=sha1)
  else()
    message(STATUS "Linker ${LUMEN_LINKER} not usable: linking with the compiler's default")
  endif()
endif()

# Every test runs with this resource directory: its "ntp.hosts" names no time
# server, so a network clock started by any test sends nothing anywhere.
set(LUMEN_TEST_RESOURCE_DIR ${PROJECT_BINARY_DIR}/test_resources)
# Programs tools/install-deps unpacks for the tests without installing their
# packages (chronyd).
if(DEFINED ENV{LUMEN_DEPS_DIR})
  set(_deps_dir "$ENV{LUMEN_DEPS_DIR}")
else()
  set(_deps_dir "${PROJECT_SOURCE_DIR}/build-deps")
endif()
set(LUMEN_DEPS_DIR "${_deps_dir}" CACHE PATH "Where tools/install-deps unpacks programs for the tests")
file(WRITE ${LUMEN_TEST_RESOURCE_DIR}/ntp.hosts
  "# No time servers in tests: a test that needs one lists its own loopback server.\n")

set(LUMEN_WARNINGS -Wall -Wextra)
if(NOT LUMEN_SANITIZE)
  list(APPEND LUMEN_WARNINGS -Werror)
endif()

set(LUMEN_COMMON_FLAGS -ffp-contract=off -fno-omit-frame-pointer)
set(LUMEN_LINK_FLAGS "")
if(LUMEN_FUZZ)
  # Coverage for libFuzzer in every library; the fuzz binaries link its runtime.
  list(APPEND LUMEN_COMMON_FLAGS -fsanitize=fuzzer-no-link)
endif()
if(LUMEN_SANITIZE)
  list(APPEND LUMEN_COMMON_FLAGS -fsanitize=${LUMEN_SANITIZE})
  list(APPEND LUMEN_LINK_FLAGS -fsanitize=${LUMEN_SANITIZE})
  if(LUMEN_SANITIZE MATCHES "undefined")
    list(APPEND LUMEN_COMMON_FLAGS -fno-sanitize-recover=undefined)
    if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
      list(APPEND LUMEN_COMMON_FLAGS -fsanitize-ignorelist=${CMAKE_CURRENT_LIST_DIR}/ubsan_ignorelist.txt)
    endif()
  endif()
endif()

define_property(GLOBAL PROPERTY LUMEN_LIBRARIES
  BRIEF_DOCS "static subsystem libraries" FULL_DOCS "linked whole into liblumen")
define_property(GLOBAL PROPERTY LUMEN_PKG_MODULES
  BRIEF_DOCS "pkg-config modules of the libraries" FULL_DOCS "private requirements of lumen.pc")

function(lumen_apply_flags target)
  target_compile_options(${target} PRIVATE ${LUMEN_WARNINGS} ${LUMEN_COMMON_FLAGS})
  if(NOT LUMEN_FULL_DEBUG_INFO)
    target_compile_options(${target} PRIVATE $<$<CONFIG:RelWithDebInfo>:-g1>)
  endif()
  if(LUMEN_LINK_FLAGS)
    target_link_options(${target} PUBLIC ${LUMEN_LINK_FLAGS})
  endif()
endfunction()

function(lumen_library subsystem)
  cmake_parse_arguments(L "" "" "SOURCES;DEPS;PKG" ${ARGN})
  set(target lumen_${subsystem})
  add_library(${target} STATIC ${L_SOURCES})
  target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${target} PUBLIC ${L_DEPS} Threads::Threads)
  foreach(pkg IN LISTS L_PKG)
    pkg_check_modules(PKG_${pkg} REQUIRED IMPORTED_TARGET ${pkg})
    target_link_libraries(${target} PUBLIC PkgConfig::PKG_${pkg})
    set_property(GLOBAL APPEND PROPERTY LUMEN_PKG_MODULES ${pkg})
  endforeach()
  lumen_apply_flags(${target})
  set_property(GLOBAL APPEND PROPERTY LUMEN_LIBRARIES ${target})
  # Library sources too are compiled a few to a unit, but for those listed in
  # cmake/no_unity_libraries.txt (file-local names that clash with a
  # neighbour's) and those with flags of their own (instruction-set kernels).
  if(LUMEN_UNITY_LIBRARIES)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${LUMEN_UNITY_LIBRARY_BATCH})
    cmake_language(EVAL CODE
      "cmake_language(DEFER DIRECTORY [[${PROJECT_SOURCE_DIR}]] CALL lumen_skip_unity_clashes [[${target}]] no_unity_libraries.txt)")
  endif()
endfunction()

# Leaves the sources of target <name> listed in cmake/<list> out of its units.
function(lumen_skip_unity_clashes name list)
  file(STRINGS ${PROJECT_SOURCE_DIR}/cmake/${list} no_unity REGEX "^[^#]")
  get_target_property(dir ${name} SOURCE_DIR)
  get_target_property(sources ${name} SOURCES)
  foreach(src IN LISTS sources)
    if(src MATCHES "^\\$<")
      continue()
    endif()
    cmake_path(ABSOLUTE_PATH src BASE_DIRECTORY ${dir} NORMALIZE OUTPUT_VARIABLE abs)
    file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${abs})
    if(rel IN_LIST no_unity)
      set_source_files_properties(${abs} TARGET_DIRECTORY ${name} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
    endif()
  endforeach()
endfunction()

# Flags of every test source, and of the host of their shared precompiled
# header (the header is only valid for sources compiled alike). `level` is
# the optimisation of the test sources in RelWithDebInfo builds: O0 or O1.
function(lumen_apply_test_flags target level)
  target_link_libraries(${target} PRIVATE GTest::gmock lumen_gtest_main)
  lumen_apply_flags(${target})
  # The code under test is built with the libraries' flags; the tests' own
  # units are mostly the test framework's templates, which build a fifth
  # faster at -O0 than at -O1. Tests whose own code computes much keep -O1,
  # which runs them several times faster.
  target_compile_options(${target} PRIVATE $<$<CONFIG:RelWithDebInfo>:-g1> $<$<CONFIG:RelWithDebInfo>:-${level}>)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    # With the header precompiled, GCC 12 no longer hides its known false
    # bounds warnings from inlined standard-library string code.
    target_compile_options(${target} PRIVATE -Wno-array-bounds -Wno-stringop-overflow -Wno-stringop-overread
      -Wno-restrict)
  endif()
endfunction()

# Test sources spend much of their compile time in the test framework's
# headers, and their full debug information is rarely read: one precompiled
# header shared by every test binary of an optimisation level and line tables
# only keep the build short. Its host, lumen_test_pch_host (O0) or
# lumen_test_pch_host_o1, is a small program built once and never run.
function(lumen_test_pch_host host level)
  if(TARGET ${host})
    return()
  endif()
  set(src ${PROJECT_BINARY_DIR}/lumen_test_pch_host.cc)
  set(text "// Builds the precompiled header the test binaries share.\nint main() { return 0; }\n")
  if(EXISTS ${src})
    file(READ ${src} old)
  endif()
  if(NOT old STREQUAL text)
    file(WRITE ${src} "${text}")
  endif()
  add_executable(${host} ${src})
  lumen_apply_test_flags(${host} ${level})
  target_precompile_headers(${host} PRIVATE
    <gtest/gtest.h> <gmock/gmock.h> <functional> <memory> <mutex> <string> <thread> <vector>)
endfunction()

function(lumen_test_binary name)
  cmake_parse_arguments(T "COMPUTES" "" "SOURCES;DEPS;FIXTURES;ENV_SET;SUITE_PROCESSORS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_DEPS})
  if(T_COMPUTES)
    set(level O1)
    set(host lumen_test_pch_host_o1)
  else()
    set(level O0)
    set(host lumen_test_pch_host)
  endif()
  lumen_apply_test_flags(${name} ${level})
  lumen_test_pch_host(${host} ${level})
  target_precompile_headers(${name} REUSE_FROM ${host})
  # Test sources are compiled a few to a unit: most of each one's time goes to
  # the headers it shares with its neighbours. Sources whose file-local names
  # clash with a neighbour's are listed in cmake/no_unity_tests.txt; other
  # directories may still add sources, so the list is applied at the end.
  if(LUMEN_UNITY_TESTS)
    set_target_properties(${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${LUMEN_UNITY_BATCH})
    # Deferred arguments are read when the call runs: pass the name as text.
    cmake_language(EVAL CODE
      "cmake_language(DEFER DIRECTORY [[${PROJECT_SOURCE_DIR}]] CALL lumen_skip_unity_clashes [[${name}]] no_unity_tests.txt)")
  endif()
  # NAME=VALUE items; the first "=" of each ends the name.
  set(env_mod "")
  foreach(item IN LISTS T_ENV_SET)
    string(FIND "${item}" "=" at)
    string(SUBSTRING "${item}" 0 ${at} item_name)
    math(EXPR at "${at} + 1")
    string(SUBSTRING "${item}" ${at} -1 item_value)
    list(APPEND env_mod "${item_name}=set:${item_value}")
  endforeach()
  # ctest lists the binary's tests before it runs them (cmake/lumen_add_gtests.cmake).
  file(GENERATE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/${name}_ctest_include.cmake CONTENT
"set(LUMEN_GT_NAME [==[${name}]==])
set(LUMEN_GT_BINARY [==[$<TARGET_FILE:${name}>]==])
set(LUMEN_GT_DIR [==[${CMAKE_CURRENT_BINARY_DIR}]==])
set(LUMEN_GT_TIMEOUT ${LUMEN_TEST_TIMEOUT})
set(LUMEN_GT_TIME_FACTOR ${LUMEN_TEST_TIME_FACTOR})
set(LUMEN_GT_GROUP ${LUMEN_TEST_GROUP})
set(LUMEN_GT_ENVIRONMENT [==[LUMEN_SOURCE_DIR=${PROJECT_SOURCE_DIR};LUMEN_RESOURCE_DIR=${LUMEN_TEST_RESOURCE_DIR}]==])
set(LUMEN_GT_ENV_MOD [==[${env_mod}]==])
set(LUMEN_GT_FIXTURES [==[${T_FIXTURES}]==])
set(LUMEN_GT_SUITE_PROCESSORS [==[${T_SUITE_PROCESSORS}]==])
include([==[${LUMEN_CMAKE_DIR}/lumen_add_gtests.cmake]==])
")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${CMAKE_CURRENT_BINARY_DIR}/${name}_ctest_include.cmake)
  add_test(NAME ${name}_has_tests
    COMMAND sh -c "\"$1\" --gtest_list_tests | grep -q '^  '" sh $<TARGET_FILE:${name}>)
  set_tests_properties(${name}_has_tests PROPERTIES TIMEOUT 60 LABELS unit)
endfunction()

function(lumen_benchmark name)
  cmake_parse_arguments(B "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${B_SOURCES})
  target_link_libraries(${name} PRIVATE ${B_DEPS} benchmark::benchmark benchmark::benchmark_main)
  lumen_apply_flags(${name})
endfunction()

# One shared library for applications, holding every subsystem library whole.
function(lumen_shared_library)
  get_property(libs GLOBAL PROPERTY LUMEN_LIBRARIES)
  file(CONFIGURE OUTPUT ${PROJECT_BINARY_DIR}/lumen_version.cc
    CONTENT "extern \"C\" const char* lumen_version() { return \"${PROJECT_VERSION}\"; }\n")
  # Every object of every subsystem library goes in once; linking the
  # libraries as well brings their own dependencies (pkg-config, threads)
  # without pulling duplicate members, since nothing is left undefined.
  set(objects "")
  foreach(lib IN LISTS libs)
    list(APPEND objects $<TARGET_OBJECTS:${lib}>)
  endforeach()
  add_library(lumen SHARED ${PROJECT_BINARY_DIR}/lumen_version.cc ${objects})
  target_link_libraries(lumen PRIVATE ${libs})
  lumen_apply_flags(lumen)
endfunction()

function(lumen_fuzz_target name)
  cmake_parse_arguments(F "" "" "SOURCES;DEPS" ${ARGN})
  set(corpus ${PROJECT_SOURCE_DIR}/testdata/fuzz/${name})
  if(LUMEN_FUZZ)
    add_executable(${name}_fuzz ${F_SOURCES})
    target_link_libraries(${name}_fuzz PRIVATE ${F_DEPS})
    lumen_apply_flags(${name}_fuzz)
    target_link_options(${name}_fuzz PRIVATE -fsanitize=fuzzer)
  else()
    add_executable(${name}_fuzz_replay ${F_SOURCES} ${PROJECT_SOURCE_DIR}/cmake/fuzz_replay_main.cc)
    target_link_libraries(${name}_fuzz_replay PRIVATE ${F_DEPS})
    lumen_apply_flags(${name}_fuzz_replay)
    add_test(NAME fuzz_${name} COMMAND ${name}_fuzz_replay ${corpus})
    set_tests_properties(fuzz_${name} PROPERTIES LABELS unit TIMEOUT 120)
  endif()
endfunction()
