# Settings shared by every library, program, test and benchmark of the project.

include_guard(GLOBAL)

find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)

# Compile options every target of ours takes. Libraries link it PRIVATE.
add_library(kelvary_options INTERFACE)
target_compile_features(kelvary_options INTERFACE cxx_std_23)
target_compile_options(kelvary_options INTERFACE
  $<$<COMPILE_LANGUAGE:CXX>:-std=c++2b>
  -Wall -Wextra -Wno-missing-field-initializers
  # A dropped result (every library's Result is [[nodiscard]]) fails the build.
  -Werror=unused-result)
target_include_directories(kelvary_options INTERFACE "${PROJECT_SOURCE_DIR}/libs")

# gcc collects its garbage from a heap of 128 MB on; the batched sources
# grow to a few GB, and collecting from 512 MB on saves about a tenth of
# their compile time for little more memory.
add_compile_options($<$<CXX_COMPILER_ID:GNU>:--param=ggc-min-heapsize=524288>)

# The program's version as a constant, "kelvary/version.h". Only the few
# sources that report the version include it, so a new version recompiles
# those alone.
configure_file("${PROJECT_SOURCE_DIR}/cmake/version.h.in" "${PROJECT_BINARY_DIR}/generated/kelvary/version.h" @ONLY)
target_include_directories(kelvary_options INTERFACE "${PROJECT_BINARY_DIR}/generated")

# lld links the sanitizer-built test programs (a few hundred MB with their
# debug info) four times faster than ld.bfd.
include(CheckLinkerFlag)
check_linker_flag(CXX -fuse-ld=lld KELVARY_HAVE_LLD)
if(KELVARY_HAVE_LLD)
  add_link_options(-fuse-ld=lld)
endif()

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

# Sources are compiled in batches: each batch is one generated source that
# includes several of a target's sources, so the headers they share (the
# standard library, the JSON core, fmt, GoogleTest) are parsed, and the
# templates they use compiled and instrumented, once per batch rather than once
# per source. The batch files name the sources relative to the source folder,
# so a clone in another folder still reuses the compiler cache. A source that
# does not compile beside others (a helper of the same name in an anonymous
# namespace, a `using` that makes calls ambiguous) is listed under ALONE.
# KELVARY_BATCHES=OFF compiles every source on its own, for quick rebuilds
# while working on one file.
option(KELVARY_BATCHES "Compile sources in batches" ON)
# Unoptimised, larger batches share more: one batch of a test program's 57
# sources took two thirds of the time its three batches of 19 took together. An
# optimised batch gains nothing from growing (the optimiser's time grows
# faster than the batch), so sources compiled at -O0 (tests, and libraries
# UNOPTIMISED_IN_DEBUG in a Debug build) take the larger size.
set(KELVARY_TEST_BATCH_SIZE 64 CACHE STRING "Test sources per batch (at most)")
set(KELVARY_LIBRARY_BATCH_SIZE 24 CACHE STRING "Library sources per batch (at most)")
set(KELVARY_UNOPTIMISED_BATCH_SIZE 64 CACHE STRING "Sources per batch of a library compiled at -O0 (at most)")

# A batch compile of the sanitizer build holds up to about 3.5 GB, an
# optimised one about 2 GB: Ninja runs no more compiles at once than memory
# holds, whatever -j says (links and other steps are not held back).
if(CMAKE_GENERATOR MATCHES "Ninja")
  cmake_host_system_information(RESULT _memory_mib QUERY TOTAL_PHYSICAL_MEMORY)
  if(KELVARY_SANITIZE)
    math(EXPR _compiles "${_memory_mib} / 3584")
  else()
    math(EXPR _compiles "${_memory_mib} / 2048")
  endif()
  if(_compiles LESS 1)
    set(_compiles 1)
  endif()
  set_property(GLOBAL APPEND PROPERTY JOB_POOLS kelvary_compile=${_compiles})
  set(CMAKE_JOB_POOL_COMPILE kelvary_compile)
endif()

# Sets <out_var> to the sources <name> compiles: the batch files, then the
# sources that are not C++ files of the source folder. The batches are as even
# as the count allows (ceil(n / size) of them), so no small last batch repeats
# the shared headers and templates for a few sources.
function(_kelvary_batches out_var name size)
  set(out "")
  set(batched "")
  set(files "")
  set(dir "${CMAKE_CURRENT_BINARY_DIR}/${name}_batches")
  foreach(src IN LISTS ARGN)
    cmake_path(ABSOLUTE_PATH src BASE_DIRECTORY "${CMAKE_CURRENT_SOURCE_DIR}" OUTPUT_VARIABLE abs)
    # Generated sources (under the build folder, which may sit in the source
    # folder) are compiled on their own: they may not exist yet.
    cmake_path(IS_PREFIX PROJECT_SOURCE_DIR "${abs}" NORMALIZE in_tree)
    cmake_path(IS_PREFIX PROJECT_BINARY_DIR "${abs}" NORMALIZE generated)
    if(NOT src MATCHES "\\.cpp$" OR NOT in_tree OR generated)
      list(APPEND out "${src}")
      continue()
    endif()
    file(RELATIVE_PATH rel "${PROJECT_SOURCE_DIR}" "${abs}")
    list(APPEND batched "${rel}")
  endforeach()
  list(LENGTH batched total)
  if(total EQUAL 0)
    set(${out_var} "${out}" PARENT_SCOPE)
    return()
  endif()
  math(EXPR batches "(${total} + ${size} - 1) / ${size}")
  math(EXPR per "${total} / ${batches}")
  math(EXPR larger "${total} % ${batches}")
  set(at 0)
  math(EXPR last "${batches} - 1")
  foreach(index RANGE ${last})
    set(count ${per})
    if(index LESS larger)
      math(EXPR count "${count} + 1")
    endif()
    set(batch "")
    math(EXPR stop "${at} + ${count} - 1")
    foreach(i RANGE ${at} ${stop})
      list(GET batched ${i} rel)
      string(APPEND batch "#include \"${rel}\"\n")
    endforeach()
    math(EXPR at "${stop} + 1")
    file(CONFIGURE OUTPUT "${dir}/batch_${index}.cpp" CONTENT "${batch}" @ONLY)
    list(APPEND files "${dir}/batch_${index}.cpp")
  endforeach()
  set(${out_var} ${files} ${out} PARENT_SCOPE)
endfunction()

# Options a target compiling batch files needs.
function(_kelvary_batch_options target)
  # The batch files include the sources by their path in the source folder.
  target_compile_options(${target} PRIVATE "SHELL:-iquote \"${PROJECT_SOURCE_DIR}\""
    # An included source counts as a header to gcc, which then warns about
    # types deriving from types in anonymous namespaces.
    -Wno-subobject-linkage)
endfunction()

# kelvary_add_library(<name> [UNOPTIMISED_IN_DEBUG] SOURCES <files...> [ALONE <files...>])
# A static library of ours, its SOURCES compiled in batches, ALONE sources
# each on their own. UNOPTIMISED_IN_DEBUG: the Debug builds (make test and
# make test-sanitize) compile the library at -O0, which takes about a fifth
# less time than -O1, in the larger batches of unoptimised sources; meant for
# libraries whose code in tests mostly waits on SQLite, sockets and child
# processes rather than computing.
function(kelvary_add_library name)
  cmake_parse_arguments(ARG "UNOPTIMISED_IN_DEBUG" "" "SOURCES;ALONE" ${ARGN})
  set(size ${KELVARY_LIBRARY_BATCH_SIZE})
  if(ARG_UNOPTIMISED_IN_DEBUG AND CMAKE_BUILD_TYPE STREQUAL "Debug")
    set(size ${KELVARY_UNOPTIMISED_BATCH_SIZE})
  endif()
  if(KELVARY_BATCHES AND size GREATER 1)
    _kelvary_batches(sources ${name} ${size} ${ARG_SOURCES})
    add_library(${name} STATIC ${sources} ${ARG_ALONE})
    _kelvary_batch_options(${name})
  else()
    add_library(${name} STATIC ${ARG_SOURCES} ${ARG_ALONE})
  endif()
  if(ARG_UNOPTIMISED_IN_DEBUG)
    target_compile_options(${name} PRIVATE $<$<CONFIG:Debug>:-O0>)
  endif()
endfunction()

# kelvary_add_tests(<name> SOURCES <files...> [ALONE <files...>] LIBS <targets...>)
# One test executable per library; a few consecutive GoogleTest suites become
# one CTest test (one process; see GTestSuites.cmake) so that `ctest -j`
# spreads them over the cores. The suites are listed when
# ctest starts, so new tests need no CMake change. SOURCES are compiled in
# batches, ALONE sources each on their own.
function(kelvary_add_tests name)
  if(NOT KELVARY_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;ALONE;LIBS" ${ARGN})
  if(KELVARY_BATCHES AND KELVARY_TEST_BATCH_SIZE GREATER 1)
    _kelvary_batches(sources ${name} ${KELVARY_TEST_BATCH_SIZE} ${ARG_SOURCES})
    add_executable(${name} ${sources} ${ARG_ALONE})
    _kelvary_batch_options(${name})
  else()
    add_executable(${name} ${ARG_SOURCES} ${ARG_ALONE})
  endif()
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} kelvary_options GTest::gtest GTest::gmock GTest::gtest_main)
  # The tests' own code runs little next to the libraries it calls, which keep
  # the build's optimisation; unoptimised, a batch compiles in under half the
  # time.
  target_compile_options(${name} PRIVATE -O0)
  # At -O0 UBSan's null and alignment checks on every member access take a
  # quarter of a test batch's compile time. In test code a null dereference
  # still faults and AddressSanitizer reports it with its stack; the
  # libraries and programs under test keep every check.
  if(KELVARY_SANITIZE)
    target_compile_options(${name} PRIVATE -fno-sanitize=null,alignment)
  endif()
  set(suites "${CMAKE_CURRENT_BINARY_DIR}/${name}_suites.cmake")
  file(GENERATE OUTPUT "${suites}" CONTENT
"include(\"${PROJECT_SOURCE_DIR}/cmake/GTestSuites.cmake\")
kelvary_gtest_suites(\"${name}\" \"$<TARGET_FILE:${name}>\" \"${CMAKE_CURRENT_BINARY_DIR}\"
  \"KELVARY_SOURCE_DIR=${PROJECT_SOURCE_DIR};KELVARY_BUILD_DIR=${PROJECT_BINARY_DIR}\" 60)
")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${suites}")
endfunction()

# kelvary_test_programs(<target> <programs...>)
# Programs of this build that <target>'s tests start: built before <target> is
# linked, but not before its sources compile (add_dependencies would hold the
# compiles back until the programs, and all they need, were built).
function(kelvary_test_programs target)
  foreach(program IN LISTS ARGN)
    set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS "$<TARGET_FILE:${program}>")
  endforeach()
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

# kelvary_build_paths(<target> <NAME> <value> [<NAME> <value>...])
# Gives <target>'s sources the macros NAME, each a C string naming a file of
# this build (values may use generator expressions). The values go into one
# generated source of their own and the macros into a generated header every
# source of the target reads first; that header reads the same in every build
# folder, so the compiler cache still serves the target's other sources to a
# clone in another folder (absolute paths in -D options would not).
function(kelvary_build_paths target)
  set(dir "${CMAKE_CURRENT_BINARY_DIR}/${target}_paths")
  set(declared "// Generated by CMake: files of this build that the code runs.\n#pragma once\n")
  set(defined "// Generated by CMake.\n")
  set(rest ${ARGN})
  while(rest)
    list(POP_FRONT rest name value)
    string(APPEND declared "extern const char kelvary_path_${name}[];\n#define ${name} kelvary_path_${name}\n")
    string(APPEND defined "extern const char kelvary_path_${name}[] = \"${value}\";\n")
  endwhile()
  file(CONFIGURE OUTPUT "${dir}/paths.h" CONTENT "${declared}")
  file(GENERATE OUTPUT "${dir}/paths.cpp" CONTENT "${defined}")
  set_source_files_properties("${dir}/paths.cpp" PROPERTIES GENERATED TRUE)
  target_sources(${target} PRIVATE "${dir}/paths.cpp")
  target_compile_options(${target} PRIVATE "SHELL:-include \"${dir}/paths.h\"")
endfunction()
