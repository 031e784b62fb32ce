# The web front end's bundle, built with its own tools (scripts/frontend: npm
# ci when the lock file changed, then the bundle) into apps/desktop/dist; the
# shell embeds it. Defined before the C++ targets because Ninja starts the
# steps that are ready in the order they are defined: in a build the compiler
# cache serves, this one was reached late and then held up the end.
# Sets KELVARY_FRONTEND_STAMP and the target frontend_bundle when the tree has
# a front end.

include_guard(GLOBAL)

set(_frontend_dir "${PROJECT_SOURCE_DIR}/apps/desktop")
if(EXISTS "${_frontend_dir}/package.json")
  file(GLOB_RECURSE _frontend_sources CONFIGURE_DEPENDS
    "${_frontend_dir}/src/*" "${_frontend_dir}/public/*")
  file(GLOB _frontend_files CONFIGURE_DEPENDS
    "${_frontend_dir}/*.json" "${_frontend_dir}/*.html" "${_frontend_dir}/*.ts" "${_frontend_dir}/*.js"
    "${_frontend_dir}/*.mjs")
  # scripts/frontend looks the stamp up by this path.
  set(KELVARY_FRONTEND_STAMP "${PROJECT_BINARY_DIR}/apps/desktop/shell/frontend.stamp")
  add_custom_command(
    OUTPUT "${KELVARY_FRONTEND_STAMP}"
    COMMAND "${PROJECT_SOURCE_DIR}/scripts/frontend" build
    COMMAND ${CMAKE_COMMAND} -E touch "${KELVARY_FRONTEND_STAMP}"
    WORKING_DIRECTORY "${PROJECT_SOURCE_DIR}"
    DEPENDS ${_frontend_sources} ${_frontend_files} "${PROJECT_SOURCE_DIR}/scripts/frontend"
    COMMENT "Building the front end"
    VERBATIM)
  add_custom_target(frontend_bundle DEPENDS "${KELVARY_FRONTEND_STAMP}")
endif()
