# Third-party pieces that do not come from Debian's packages: DuckDB's headers and
# vendored sources, and the official DuckDB engine. Both are npm packages, fetched
# with `npm pack` (which checks the registry's integrity hash) into a cache outside
# the work tree, once per machine.

set(BK_DUCKDB_VERSION "1.4.1")
set(BK_DUCKDB_ENGINE_PACKAGE_VERSION "1.4.1-r.5")

if(DEFINED ENV{BK_DEPS_CACHE})
  set(_bk_default_cache "$ENV{BK_DEPS_CACHE}")
elseif(DEFINED ENV{XDG_CACHE_HOME} AND NOT "$ENV{XDG_CACHE_HOME}" STREQUAL "")
  set(_bk_default_cache "$ENV{XDG_CACHE_HOME}/brimbleton-deps")
else()
  set(_bk_default_cache "$ENV{HOME}/.cache/brimbleton-deps")
endif()
set(BK_DEPS_CACHE "${_bk_default_cache}" CACHE PATH "Where fetched npm packages are kept")

find_program(BK_NPM npm REQUIRED)

# bk_fetch_npm_package(<package spec> <directory name> <file that proves it is there> <out var>)
# Leaves the unpacked package in ${BK_DEPS_CACHE}/<directory name> and sets <out var> to it.
#
# Several configures may fetch into one cache at once (two clones, `make test` beside
# `make sanitize`): each works in a directory of its own and moves the package into place with
# one rename(2), which does not replace a directory that is there already. Whoever comes second
# keeps the package that is in place and drops its own.
function(bk_fetch_npm_package spec dir_name probe out_var)
  set(target_dir "${BK_DEPS_CACHE}/${dir_name}")
  if(NOT EXISTS "${target_dir}/${probe}")
    message(STATUS "Fetching ${spec} into ${target_dir}")
    file(MAKE_DIRECTORY "${BK_DEPS_CACHE}")
    execute_process(
      COMMAND mktemp -d "${BK_DEPS_CACHE}/.fetch-${dir_name}-XXXXXXXX"
      RESULT_VARIABLE rc
      OUTPUT_VARIABLE work_dir
      ERROR_VARIABLE err
      OUTPUT_STRIP_TRAILING_WHITESPACE)
    if(NOT rc EQUAL 0)
      message(FATAL_ERROR "cannot make a work directory in ${BK_DEPS_CACHE}: ${err}")
    endif()
    execute_process(
      COMMAND "${BK_NPM}" pack "${spec}" --silent
      WORKING_DIRECTORY "${work_dir}"
      RESULT_VARIABLE rc
      OUTPUT_VARIABLE tarball
      ERROR_VARIABLE err
      OUTPUT_STRIP_TRAILING_WHITESPACE)
    if(NOT rc EQUAL 0)
      file(REMOVE_RECURSE "${work_dir}")
      message(FATAL_ERROR "npm pack ${spec} failed: ${err}")
    endif()
    string(REGEX REPLACE ".*\n" "" tarball "${tarball}")
    file(ARCHIVE_EXTRACT INPUT "${work_dir}/${tarball}" DESTINATION "${work_dir}/unpacked")
    if(NOT EXISTS "${work_dir}/unpacked/package/${probe}")
      file(REMOVE_RECURSE "${work_dir}")
      message(FATAL_ERROR "${spec} does not hold ${probe}")
    endif()
    # Move into place last, so that an interrupted fetch is never taken for a complete one.
    # A directory without the probe file is no package (left by hand or by an older build):
    # it is moved aside first, in one rename too, so a concurrent fetch never sees it half removed.
    if(EXISTS "${target_dir}" AND NOT EXISTS "${target_dir}/${probe}")
      file(RENAME "${target_dir}" "${work_dir}/incomplete" RESULT ignored)
    endif()
    file(RENAME "${work_dir}/unpacked/package" "${target_dir}" RESULT rc)
    if(NOT rc EQUAL 0 AND NOT EXISTS "${target_dir}/${probe}")
      file(REMOVE_RECURSE "${work_dir}")
      message(FATAL_ERROR "cannot move ${spec} into ${target_dir}: ${rc}")
    endif()
    # rc is not 0 when another configure moved the package into place meanwhile: theirs stays.
    file(REMOVE_RECURSE "${work_dir}")
  endif()
  set(${out_var} "${target_dir}" PARENT_SCOPE)
endfunction()

bk_fetch_npm_package("duckdb@${BK_DUCKDB_VERSION}" "duckdb-${BK_DUCKDB_VERSION}"
  "src/duckdb/src/include/duckdb.hpp" BK_DUCKDB_SOURCE_PACKAGE)
bk_fetch_npm_package("@duckdb/node-bindings-linux-x64@${BK_DUCKDB_ENGINE_PACKAGE_VERSION}"
  "duckdb-engine-linux-x64-${BK_DUCKDB_ENGINE_PACKAGE_VERSION}" "libduckdb.so" BK_DUCKDB_ENGINE_PACKAGE)

set(BK_DUCKDB_SOURCE_DIR "${BK_DUCKDB_SOURCE_PACKAGE}/src/duckdb")
set(BK_DUCKDB_ENGINE_LIBRARY "${BK_DUCKDB_ENGINE_PACKAGE}/libduckdb.so")

# DuckDB's headers, for everything that talks to the engine. Loadable extensions use
# only these; the engine's symbols come from the host process at load time.
add_library(bk_duckdb_headers INTERFACE)
target_include_directories(bk_duckdb_headers SYSTEM INTERFACE "${BK_DUCKDB_SOURCE_DIR}/src/include")

# The official engine: test programs and the demo link it.
add_library(bk_duckdb_engine SHARED IMPORTED GLOBAL)
set_target_properties(bk_duckdb_engine PROPERTIES
  IMPORTED_LOCATION "${BK_DUCKDB_ENGINE_LIBRARY}"
  IMPORTED_SONAME "libduckdb.so")
target_link_libraries(bk_duckdb_engine INTERFACE bk_duckdb_headers)

# cpp-httplib 0.14.3 as DuckDB vendors it (namespace duckdb_httplib_openssl with OpenSSL).
# It uses DuckDB's regex and random engine, so whatever includes it needs DuckDB's symbols.
add_library(bk_httplib INTERFACE)
target_include_directories(bk_httplib SYSTEM INTERFACE "${BK_DUCKDB_SOURCE_DIR}/third_party/httplib")
target_compile_definitions(bk_httplib INTERFACE CPPHTTPLIB_OPENSSL_SUPPORT)
target_link_libraries(bk_httplib INTERFACE bk_duckdb_headers OpenSSL::SSL OpenSSL::Crypto)

# yyjson as DuckDB vendors it (namespace duckdb_yyjson), compiled into our own targets.
add_library(bk_yyjson STATIC "${BK_DUCKDB_SOURCE_DIR}/third_party/yyjson/yyjson.cpp")
target_include_directories(bk_yyjson SYSTEM PUBLIC "${BK_DUCKDB_SOURCE_DIR}/third_party/yyjson/include")
target_link_libraries(bk_yyjson PUBLIC bk_duckdb_headers)
set_target_properties(bk_yyjson PROPERTIES POSITION_INDEPENDENT_CODE ON
  CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
target_compile_options(bk_yyjson PRIVATE -w)
