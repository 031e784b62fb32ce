# Whether building the desktop program alone (what make run and make install
# build) brings every program and module it starts at run time: each must be
# an input of the program's build step in the build graph. Run with
#   cmake -DNINJA=<ninja> -DBUILD=<build folder> -DPROGRAM=<the program>
#         -DNEEDED=<files...> -P RunTimeDepsCheck.cmake

cmake_minimum_required(VERSION 3.25)
foreach(var NINJA BUILD PROGRAM NEEDED)
  if(NOT ${var})
    message(FATAL_ERROR "${var} is not set")
  endif()
endforeach()

file(RELATIVE_PATH target "${BUILD}" "${PROGRAM}")
execute_process(COMMAND "${NINJA}" -C "${BUILD}" -t inputs "${target}"
  OUTPUT_VARIABLE inputs RESULT_VARIABLE status ERROR_VARIABLE error)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "ninja -t inputs ${target} failed: ${error}")
endif()
string(REPLACE "\n" ";" inputs "${inputs}")

set(missing "")
foreach(file IN LISTS NEEDED)
  file(RELATIVE_PATH relative "${BUILD}" "${file}")
  if(NOT relative IN_LIST inputs)
    list(APPEND missing "${relative}")
  endif()
endforeach()
if(missing)
  list(JOIN missing ", " missing)
  message(FATAL_ERROR "building ${target} alone leaves out what it starts: ${missing}")
endif()
message(STATUS "${target} brings all it starts")
