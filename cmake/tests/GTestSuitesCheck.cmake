# How kelvary_gtest_suites (GTestSuites.cmake) turns a test program's listing
# into CTest tests, checked on a listing of its own: run with
#   cmake -DWORK=<empty folder> -P GTestSuitesCheck.cmake

cmake_minimum_required(VERSION 3.25)
if(NOT WORK)
  message(FATAL_ERROR "WORK (a folder to write in) is not set")
endif()

# A test program that only lists its tests.
file(MAKE_DIRECTORY "${WORK}")
file(WRITE "${WORK}/listing.txt" [=[
Alpha.
  One
Beta.
  One
  Two
Slow.
  One
ProgramTest.
  Starts
  Quits
  DISABLED_Later
ProgramTestDrive.
  Drives
Prefix/ProgramTyped/0.  # TypeParam = int
  Works
Gamma.
  Case/0  # GetParam() = 1
DISABLED_Off.
  One
Delta.
  One
Epsilon.
  One
Zeta.
  One
]=])
file(WRITE "${WORK}/fake_tests" "#!/bin/sh\ncat \"${WORK}/listing.txt\"\n")
file(CHMOD "${WORK}/fake_tests" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)

# What would be registered: "<name> <arguments> COST <cost>" each.
function(add_test name)
  string(JOIN " " arguments ${ARGN})
  set_property(GLOBAL APPEND PROPERTY registered "${name} ${arguments}")
endfunction()
function(set_tests_properties name)
  cmake_parse_arguments(ARG "" "COST" "" ${ARGN})
  get_property(all GLOBAL PROPERTY registered)
  list(POP_BACK all last)
  list(APPEND all "${last} COST ${ARG_COST}")
  set_property(GLOBAL PROPERTY registered "${all}")
endfunction()

include("${CMAKE_CURRENT_LIST_DIR}/../GTestSuites.cmake")
set(KELVARY_SLOW_SUITES fake.Slow=30)
set(KELVARY_CASE_SUITES "fake\\.(Prefix/)?Program.*=12")
kelvary_gtest_suites(fake "${WORK}/fake_tests" "${WORK}" "" 10)

set(program "${WORK}/fake_tests")
set(want
  "fake.Slow ${program} --gtest_filter=Slow.* COST 30"
  "fake.ProgramTest.Starts ${program} --gtest_filter=ProgramTest.Starts COST 12"
  "fake.ProgramTest.Quits ${program} --gtest_filter=ProgramTest.Quits COST 12"
  "fake.ProgramTestDrive.Drives ${program} --gtest_filter=ProgramTestDrive.Drives COST 12"
  "fake.Prefix/ProgramTyped/0.Works ${program} --gtest_filter=Prefix/ProgramTyped/0.Works COST 12"
  "fake.Alpha..Epsilon ${program} --gtest_filter=Alpha.*:Beta.*:Gamma.*:Delta.*:Epsilon.* COST 0"
  "fake.Zeta ${program} --gtest_filter=Zeta.* COST 0")
get_property(got GLOBAL PROPERTY registered)
# The order among tests does not matter to ctest; the sets must match.
list(SORT want)
list(SORT got)
if(NOT got STREQUAL want)
  string(REPLACE ";" "\n  " got_lines "${got}")
  string(REPLACE ";" "\n  " want_lines "${want}")
  message(FATAL_ERROR "registered:\n  ${got_lines}\nwanted:\n  ${want_lines}")
endif()
