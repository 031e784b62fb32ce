# Read by ctest (not by cmake): turns one GoogleTest executable into CTest
# tests of a few suites each, found by listing the executable's tests when
# ctest starts. kelvary_add_tests (KelvaryBuild.cmake) registers it.
#
# A test runs consecutive suites in one process ("<target>.<First>" for one
# suite, "<target>.<First>..<Last>" for several; --gtest_filter names each
# suite): starting a sanitizer-built test program, and its leak check at exit,
# cost a third of a second, more than most suites take, so one process per
# suite spent a fifth of the test time on starts. The groups still spread over
# the cores with `ctest -j`; run one suite or case with
#   <build>/libs/<lib>/<lib>_tests --gtest_filter=<Suite>.<Case>

set(KELVARY_SUITES_PER_TEST 5)

# Rough seconds of the slowest suites (sanitizer build): each is a test of its
# own with that COST, so that a first ctest run, which has no timings of its
# own yet, starts them first instead of finding one at the end with a core
# left idle. Later runs order by ctest's own measurements. Only the order and
# grouping depend on this table, never what runs.
set(KELVARY_SLOW_SUITES
  server_tests.ServeHostile=13 speech_tests.LiveRecording=13 server_tests.RecordingApiTest=12
  speech_tests.PulseRecording=12 speech_tests.HelperRecorder=11
  server_tests.ServeImport=9 helper_tests.PulseRecordTest=9
  speech_tests.Cluster=9 support_tests.Process=8 speech_tests.Meeting=8 speech_tests.ToneRecording=7
  speech_tests.LiveMeeting=6 speech_tests.Helper=6 helper_tests.RecordTest=6)

# Suites whose every case is a test of its own, "<target>.<suite>" matched as a
# regular expression, with rough seconds per case as its COST: each case
# starts the desktop program under a virtual display, or loads the test
# models (in child processes first) and transcribes with them, so that a
# suite of them in one process could need most of a time limit on a busy
# machine, and would keep one core busy long after the others finished. The
# cases come from the listing too: a case added to such a suite (or a suite
# whose name matches) is a test of its own without a CMake change.
set(KELVARY_CASE_SUITES
  "shell_tests\\.(Program.*|Installed.*|Floating|Playback)=10" "app_tests\\.TranscribeLive(Queue)?=9" "app_tests\\.TranscribeRun=5"
  "speech_tests\\.EngineBuild=5")

function(kelvary_gtest_suites target executable workdir environment timeout)
  if(NOT EXISTS "${executable}")
    add_test("${target}.NOT_BUILT" "${executable}")
    return()
  endif()
  execute_process(
    COMMAND "${executable}" --gtest_list_tests
    WORKING_DIRECTORY "${workdir}"
    TIMEOUT ${timeout}
    OUTPUT_VARIABLE listing
    ERROR_VARIABLE listing_errors
    RESULT_VARIABLE listed)
  if(NOT listed EQUAL 0)
    # Shows the failure as a failing test instead of hiding the target.
    add_test("${target}.LISTING_FAILED" "${executable}" --gtest_list_tests)
    set_tests_properties("${target}.LISTING_FAILED" PROPERTIES WORKING_DIRECTORY "${workdir}"
                         ENVIRONMENT "${environment}")
    return()
  endif()
  # The suites in listing order, and each one's cases.
  string(REPLACE "\n" ";" lines "${listing}")
  set(suites "")
  set(suite "")
  foreach(line IN LISTS lines)
    # Suites start in the first column and end with "." (a type-parameterised
    # suite adds "  # TypeParam = ..."); their cases are indented (a
    # value-parameterised case adds "  # GetParam() = ...").
    if(line MATCHES "^([^ #][^ ]*)\\.( .*)?$")
      set(suite "${CMAKE_MATCH_1}")
      if(suite MATCHES "^DISABLED_" OR suite MATCHES "/DISABLED_")
        set(suite "")
      else()
        list(APPEND suites "${suite}")
        set("cases_of_${suite}" "")
      endif()
    elseif(suite AND line MATCHES "^  ([^ #]+)")
      set(case "${CMAKE_MATCH_1}")
      if(NOT case MATCHES "^DISABLED_")
        list(APPEND "cases_of_${suite}" "${case}")
      endif()
    endif()
  endforeach()
  set(group "")
  foreach(suite IN LISTS suites)
    set(per_case "")
    foreach(split IN LISTS KELVARY_CASE_SUITES)
      if(split MATCHES "^(.+)=([0-9]+)$")
        set(seconds "${CMAKE_MATCH_2}")
        if("${target}.${suite}" MATCHES "^${CMAKE_MATCH_1}$")
          set(per_case "${seconds}")
        endif()
      endif()
    endforeach()
    if(per_case)
      foreach(case IN LISTS "cases_of_${suite}")
        _kelvary_gtest_test("${target}.${suite}.${case}" "${executable}" "${workdir}" "${environment}"
                            "${suite}.${case}" ${per_case})
      endforeach()
      continue()
    endif()
    set(cost "")
    foreach(slow IN LISTS KELVARY_SLOW_SUITES)
      if(slow MATCHES "^([^=]+)=(.+)$" AND CMAKE_MATCH_1 STREQUAL "${target}.${suite}")
        set(cost "${CMAKE_MATCH_2}")
      endif()
    endforeach()
    if(cost)
      _kelvary_suite_test("${target}" "${executable}" "${workdir}" "${environment}" "${suite}" ${cost})
      continue()
    endif()
    list(APPEND group "${suite}")
    list(LENGTH group count)
    if(count EQUAL KELVARY_SUITES_PER_TEST)
      _kelvary_suite_test("${target}" "${executable}" "${workdir}" "${environment}" "${group}" 0)
      set(group "")
    endif()
  endforeach()
  if(group)
    _kelvary_suite_test("${target}" "${executable}" "${workdir}" "${environment}" "${group}" 0)
  endif()
endfunction()

function(_kelvary_suite_test target executable workdir environment suites cost)
  list(GET suites 0 first)
  list(GET suites -1 last)
  set(name "${target}.${first}")
  if(NOT first STREQUAL last)
    string(APPEND name "..${last}")
  endif()
  list(TRANSFORM suites APPEND ".*")
  list(JOIN suites ":" filter)
  _kelvary_gtest_test("${name}" "${executable}" "${workdir}" "${environment}" "${filter}" ${cost})
endfunction()

function(_kelvary_gtest_test name executable workdir environment filter cost)
  add_test("${name}" "${executable}" "--gtest_filter=${filter}")
  # No skip pattern: ctest would mark a test skipped whenever one case
  # skipped, even when another failed. A test whose cases all skip passes,
  # with gtest's reasons in its output.
  set_tests_properties("${name}" PROPERTIES
    WORKING_DIRECTORY "${workdir}"
    ENVIRONMENT "${environment}"
    COST ${cost})
endfunction()
