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
  add_link_options(-fsanitize=address,undefined)
endif()

if(KELVARY_TESTS)
  enable_testing()
  find_package(GTest REQUIRED)
  include(GoogleTest)
endif()

if(KELVARY_BENCH)
  find_package(benchmark REQUIRED)
endif()

# kelvary_add_tests(<name> SOURCES <files...> LIBS <targets...>)
# One test executable per library; each GoogleTest case becomes a CTest test so
# that `ctest -j` spreads them over the cores.
function(kelvary_add_tests name)
  if(NOT KELVARY_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} kelvary_options GTest::gtest GTest::gmock GTest::gtest_main)
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
    WORKING_DIRECTORY "${CMAKE_CURRENT_BINARY_DIR}"
    PROPERTIES ENVIRONMENT "KELVARY_SOURCE_DIR=${PROJECT_SOURCE_DIR};KELVARY_BUILD_DIR=${PROJECT_BINARY_DIR}")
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
