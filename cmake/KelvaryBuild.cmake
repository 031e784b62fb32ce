# Settings shared by every library, program, test and benchmark of the project.

include_guard(GLOBAL)

find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)

# Compile options every target of ours takes. Libraries link it PRIVATE.
add_library(kelvary_options INTERFACE)
target_compile_features(kelvary_options INTERFACE cxx_std_23)
target_compile_options(kelvary_options INTERFACE
  $<$<COMPILE_LANGUAGE:CXX>:-std=c++2b>
  -Wall -Wextra -Wno-missing-field-initializers)
target_include_directories(kelvary_options INTERFACE "${PROJECT_SOURCE_DIR}/libs")

if(KELVARY_SANITIZE)
  set(_san -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_compile_options(${_san})
  # Programs of the sanitizer build are linked at a fixed address: a
  # position-independent test program had over a million pointers in the
  # sanitizers' tables to relocate at every start, and the tests start
  # programs (each test case, the helper) well over a thousand times. This
  # build is never shipped, so it gives up nothing that users run.
  add_link_options(-fsanitize=address,undefined $<$<STREQUAL:$<TARGET_PROPERTY:TYPE>,EXECUTABLE>:-no-pie>)
endif()

if(KELVARY_TESTS)
  enable_testing()
  find_package(GTest REQUIRED)
endif()

if(KELVARY_BENCH)
  find_package(benchmark REQUIRED)
endif()

# kelvary_add_tests(<name> SOURCES <files...> LIBS <targets...>)
# One test executable per library; each GoogleTest suite becomes a CTest test
# ("<name>.<Suite>", one process for the suite's cases; see GTestSuites.cmake)
# so that `ctest -j` spreads them over the cores. The suites are listed when
# ctest starts, so new tests need no CMake change.
function(kelvary_add_tests name)
  if(NOT KELVARY_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} kelvary_options GTest::gtest GTest::gmock GTest::gtest_main)
  set(suites "${CMAKE_CURRENT_BINARY_DIR}/${name}_suites.cmake")
  file(GENERATE OUTPUT "${suites}" CONTENT
"include(\"${PROJECT_SOURCE_DIR}/cmake/GTestSuites.cmake\")
kelvary_gtest_suites(\"${name}\" \"$<TARGET_FILE:${name}>\" \"${CMAKE_CURRENT_BINARY_DIR}\"
  \"KELVARY_SOURCE_DIR=${PROJECT_SOURCE_DIR};KELVARY_BUILD_DIR=${PROJECT_BINARY_DIR}\" 60)
")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${suites}")
endfunction()

# kelvary_add_benchmark(<name> SOURCES <files...> LIBS <targets...>)
function(kelvary_add_benchmark name)
  if(NOT KELVARY_BENCH)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} kelvary_options benchmark::benchmark)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${PROJECT_BINARY_DIR}/bench")
  set_property(GLOBAL APPEND PROPERTY KELVARY_BENCHMARKS ${name})
endfunction()
