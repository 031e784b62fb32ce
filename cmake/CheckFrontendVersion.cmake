# cmake -DVERSION=<x.y.z> -DFRONTEND=<apps/desktop> -P CheckFrontendVersion.cmake
# Fails unless the front end's package.json and package-lock.json carry the
# program's version (the CMake project version): one number everywhere.
foreach(file package.json package-lock.json)
  file(READ "${FRONTEND}/${file}" text)
  string(JSON found ERROR_VARIABLE failed GET "${text}" version)
  if(failed)
    message(FATAL_ERROR "${file}: no version (${failed})")
  endif()
  if(NOT found STREQUAL VERSION)
    message(FATAL_ERROR "${file} says version ${found}, the program is ${VERSION} (CMakeLists.txt project())")
  endif()
endforeach()
message(STATUS "front end version ${VERSION}")
