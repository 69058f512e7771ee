# Read by ctest before it runs the tests of one GoogleTest binary (written
# per binary by lumen_test_binary, which sets the LUMEN_GT_* variables).
#
# Tests of one suite run in one process, at most LUMEN_GT_GROUP to a
# process: most tests take far less time than the process takes to start
# and load its libraries. A suite's name gives its label: "...Slow..."
# slow, "...SerialIntegration..." integration run alone,
# "...Integration..." integration, anything else unit.
#
# Suites named in LUMEN_GT_SUITE_PROCESSORS (Suite=N) hold N of ctest's
# slots (PROCESSORS); Suite=serial runs alone (RUN_SERIAL).
#
# An entry whose tests were all skipped, none failing, is reported skipped:
# the test main (testing/gtest_main.cc) then exits with 77.
#
# The list is made again when the binary or this script is newer than it,
# or when it was made with other settings.

set(_list_file "${LUMEN_GT_DIR}/${LUMEN_GT_NAME}_ctest_list.cmake")
set(_factor 1)
if(DEFINED LUMEN_GT_TIME_FACTOR)
  set(_factor ${LUMEN_GT_TIME_FACTOR})
endif()
if(NOT EXISTS "${LUMEN_GT_BINARY}")
  add_test("${LUMEN_GT_NAME}_NOT_BUILT" "${LUMEN_GT_NAME}_NOT_BUILT")
  return()
endif()
# The list also follows the settings it was made with and this script.
set(_stamp "# timeout ${LUMEN_GT_TIMEOUT} factor ${_factor} group ${LUMEN_GT_GROUP} processors ${LUMEN_GT_SUITE_PROCESSORS}")
if(EXISTS "${_list_file}" AND NOT "${LUMEN_GT_BINARY}" IS_NEWER_THAN "${_list_file}"
   AND NOT "${CMAKE_CURRENT_LIST_FILE}" IS_NEWER_THAN "${_list_file}")
  file(STRINGS "${_list_file}" _first LIMIT_COUNT 1)
  if(_first STREQUAL _stamp)
    include("${_list_file}")
    return()
  endif()
endif()

execute_process(COMMAND "${LUMEN_GT_BINARY}" --gtest_list_tests
  WORKING_DIRECTORY "${LUMEN_GT_DIR}"
  TIMEOUT 60
  OUTPUT_VARIABLE _out
  ERROR_VARIABLE _err
  RESULT_VARIABLE _rc)
if(NOT _rc EQUAL 0)
  add_test("${LUMEN_GT_NAME}_LIST_FAILED" "${LUMEN_GT_NAME}_LIST_FAILED")
  message(WARNING "${LUMEN_GT_BINARY} --gtest_list_tests failed (${_rc}): ${_err}")
  return()
endif()

# Keeps list separators and brackets of parameter texts out of the way.
string(REPLACE ";" "" _out "${_out}")
string(REPLACE "[" "" _out "${_out}")
string(REPLACE "]" "" _out "${_out}")
string(REPLACE "\n" ";" _lines "${_out}")

set(_script "${_stamp}\n")
set(_suite "")
set(_tests "")

macro(_lumen_gt_flush)
  list(LENGTH _tests _count)
  if(_count GREATER 0)
    if(_suite MATCHES "Slow")
      set(_labels "slow")
      set(_serial FALSE)
    elseif(_suite MATCHES "SerialIntegration")
      set(_labels "integration")
      set(_serial TRUE)
    elseif(_suite MATCHES "Integration")
      set(_labels "integration")
      set(_serial FALSE)
    else()
      set(_labels "unit")
      set(_serial FALSE)
    endif()
    # A suite that measures how this process's threads are scheduled runs
    # alone: ctest's other entries beside it would be part of what it
    # measures.
    list(FIND LUMEN_GT_SUITE_PROCESSORS "${_suite}=serial" _alone)
    if(NOT _alone EQUAL -1)
      set(_serial TRUE)
    endif()
    math(EXPR _groups "(${_count} + ${LUMEN_GT_GROUP} - 1) / ${LUMEN_GT_GROUP}")
    set(_index 0)
    set(_group 1)
    while(_index LESS _count)
      math(EXPR _left "${_count} - ${_index}")
      if(_left GREATER LUMEN_GT_GROUP)
        set(_take ${LUMEN_GT_GROUP})
      else()
        set(_take ${_left})
      endif()
      list(SUBLIST _tests ${_index} ${_take} _part)
      string(REPLACE ";" ":" _filter "${_part}")
      if(_groups GREATER 1)
        set(_name "${_suite}#${_group}")
      else()
        set(_name "${_suite}")
      endif()
      # Each test keeps its own time; a process never gets more than 30
      # minutes. Sanitized builds scale both, as the watchdog scales its bound.
      math(EXPR _timeout "${LUMEN_GT_TIMEOUT} * ${_take} * ${_factor}")
      math(EXPR _cap "1800 * ${_factor}")
      if(_timeout GREATER _cap)
        set(_timeout ${_cap})
      endif()
      string(APPEND _script
        "add_test([==[${_name}]==] [==[${LUMEN_GT_BINARY}]==] [==[--gtest_filter=${_filter}]==])\n"
        "set_tests_properties([==[${_name}]==] PROPERTIES WORKING_DIRECTORY [==[${LUMEN_GT_DIR}]==]"
        " TIMEOUT ${_timeout} LABELS ${_labels} RUN_SERIAL ${_serial}"
        " SKIP_RETURN_CODE 77"
        " ENVIRONMENT [==[${LUMEN_GT_ENVIRONMENT}]==]")
      if(NOT LUMEN_GT_ENV_MOD STREQUAL "")
        string(APPEND _script " ENVIRONMENT_MODIFICATION [==[${LUMEN_GT_ENV_MOD}]==]")
      endif()
      # A suite whose work is heavy holds the ctest slots it needs.
      foreach(_item IN LISTS LUMEN_GT_SUITE_PROCESSORS)
        if(_item MATCHES "^([^=]+)=([0-9]+)$" AND CMAKE_MATCH_1 STREQUAL _suite)
          string(APPEND _script " PROCESSORS ${CMAKE_MATCH_2}")
        endif()
      endforeach()
      if(NOT LUMEN_GT_FIXTURES STREQUAL "")
        string(APPEND _script " FIXTURES_REQUIRED [==[${LUMEN_GT_FIXTURES}]==]")
      endif()
      string(APPEND _script ")\n")
      math(EXPR _index "${_index} + ${_take}")
      math(EXPR _group "${_group} + 1")
    endwhile()
  endif()
  set(_tests "")
endmacro()

foreach(_line IN LISTS _lines)
  # Parameter and type texts follow "  # ".
  string(REGEX REPLACE " *#.*$" "" _line "${_line}")
  if(_line MATCHES "^  ([^ ]+)$")
    set(_test "${CMAKE_MATCH_1}")
    if(NOT _test MATCHES "^DISABLED_" AND NOT _suite MATCHES "(^|/)DISABLED_")
      list(APPEND _tests "${_suite}.${_test}")
    endif()
  elseif(_line MATCHES "^([^ ]+)\\.$")
    set(_next "${CMAKE_MATCH_1}")
    _lumen_gt_flush()
    set(_suite "${_next}")
  endif()
endforeach()
_lumen_gt_flush()

file(WRITE "${_list_file}" "${_script}")
include("${_list_file}")
