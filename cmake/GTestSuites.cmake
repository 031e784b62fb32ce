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
  string(REPLACE "\n" ";" lines "${listing}")
  set(group "")
  foreach(line IN LISTS lines)
    # Suites start in the first column and end with "." (a type-parameterised
    # suite adds "  # TypeParam = ..."); their cases are indented.
    if(line MATCHES "^([^ #][^ ]*)\\.( .*)?$")
      set(suite "${CMAKE_MATCH_1}")
      if(suite MATCHES "^DISABLED_" OR suite MATCHES "/DISABLED_")
        continue()
      endif()
      list(APPEND group "${suite}")
      list(LENGTH group count)
      if(count EQUAL KELVARY_SUITES_PER_TEST)
        _kelvary_suite_test("${target}" "${executable}" "${workdir}" "${environment}" "${group}")
        set(group "")
      endif()
    endif()
  endforeach()
  if(group)
    _kelvary_suite_test("${target}" "${executable}" "${workdir}" "${environment}" "${group}")
  endif()
endfunction()

function(_kelvary_suite_test target executable workdir environment suites)
  list(GET suites 0 first)
  list(GET suites -1 last)
  set(name "${target}.${first}")
  if(NOT first STREQUAL last)
    string(APPEND name "..${last}")
  endif()
  list(TRANSFORM suites APPEND ".*")
  list(JOIN suites ":" filter)
  add_test("${name}" "${executable}" "--gtest_filter=${filter}")
  # No skip pattern: ctest would mark a test skipped whenever one case
  # skipped, even when another failed. A test whose cases all skip passes,
  # with gtest's reasons in its output.
  set_tests_properties("${name}" PROPERTIES
    WORKING_DIRECTORY "${workdir}"
    ENVIRONMENT "${environment}")
endfunction()
