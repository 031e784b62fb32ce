# Read by ctest (not by cmake): turns one GoogleTest executable into one CTest
# test per test suite, found by listing the executable's tests when ctest
# starts. kelvary_add_tests (KelvaryBuild.cmake) registers it.
#
# A suite runs as one process ("<target>.<Suite>", --gtest_filter=<Suite>.*):
# starting a sanitizer-built test program costs more than most of its test
# cases, so one process per case spent most of the test time on starts.
# Suites still spread over the cores with `ctest -j`; run one case with
#   <build>/libs/<lib>/<lib>_tests --gtest_filter=<Suite>.<Case>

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
  foreach(line IN LISTS lines)
    # Suites start in the first column and end with "." (a type-parameterised
    # suite adds "  # TypeParam = ..."); their cases are indented.
    if(line MATCHES "^([^ #][^ ]*)\\.( .*)?$")
      set(suite "${CMAKE_MATCH_1}")
      if(suite MATCHES "^DISABLED_" OR suite MATCHES "/DISABLED_")
        continue()
      endif()
      add_test("${target}.${suite}" "${executable}" "--gtest_filter=${suite}.*")
      # No skip pattern: ctest would mark a suite skipped whenever one case
      # skipped, even when another failed. A suite whose cases all skip
      # passes, with gtest's reasons in its output.
      set_tests_properties("${target}.${suite}" PROPERTIES
        WORKING_DIRECTORY "${workdir}"
        ENVIRONMENT "${environment}")
    endif()
  endforeach()
endfunction()
