# The stand-in for the implementation extension `brimbleton_impl` (sources in tests/standins/impl):
# one loadable file per version, brimbleton_impl.<version>.duckdb_extension, with the version baked
# in (shown by brimbleton_impl_info()) and written into the footer as the extension version, and
# the gzip stream of it that a download host serves.
#
# bk_add_impl_standin(VERSION <version> [OUTPUT_DIRECTORY <dir>] [TARGET <target>])
#   Builds <dir>/brimbleton_impl.<version>.duckdb_extension (default dir:
#   ${CMAKE_BINARY_DIR}/standins/impl; default target: brimbleton_impl_standin_<version
#   as a C identifier>) and, next to it, its gzip stream <file>.gz (target <target>_gzip). Records
#   them in the global properties
#     BK_IMPL_STANDIN_VERSIONS (the versions built)
#     BK_IMPL_STANDIN_FILE_<version>, BK_IMPL_STANDIN_TARGET_<version>, BK_IMPL_STANDIN_GZIP_TARGET_<version>
#   which the functions below read back.
#
# bk_impl_standin_file(<version> <out var>) / bk_impl_standin_target(<version> <out var>)
#   The file path / target name of a stand-in built here; an error for an unknown version.
#
# bk_use_impl_standins(<target> VERSIONS <version>... [GZIP])
#   <target> is built after the stand-ins of these versions and knows each file as the compile
#   definition BK_IMPL_STANDIN_<version as a C identifier> (BK_IMPL_STANDIN_1_2_3, ...). With GZIP,
#   it is also built after their gzip streams, and BK_IMPL_STANDIN_DOWNLOAD_DIRECTORY names the
#   directory that holds them (<dir>/brimbleton_impl.<version>.duckdb_extension.gz).

function(bk_add_impl_standin)
  cmake_parse_arguments(ARG "" "VERSION;OUTPUT_DIRECTORY;TARGET" "" ${ARGN})
  if(NOT ARG_VERSION)
    message(FATAL_ERROR "bk_add_impl_standin: VERSION is required")
  endif()
  if(ARG_VERSION MATCHES "[/\\\\]")
    message(FATAL_ERROR "bk_add_impl_standin: a version is part of a file name, \"${ARG_VERSION}\" is not")
  endif()
  get_property(known GLOBAL PROPERTY BK_IMPL_STANDIN_VERSIONS)
  if("${ARG_VERSION}" IN_LIST known)
    message(FATAL_ERROR "bk_add_impl_standin: version ${ARG_VERSION} is built already")
  endif()
  if(NOT ARG_OUTPUT_DIRECTORY)
    set(ARG_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/standins/impl")
  endif()
  if(NOT ARG_TARGET)
    string(MAKE_C_IDENTIFIER "brimbleton_impl_standin_${ARG_VERSION}" ARG_TARGET)
  endif()

  set(source_dir "${CMAKE_CURRENT_FUNCTION_LIST_DIR}/../tests/standins/impl")
  bk_add_loadable_extension(NAME brimbleton_impl
    TARGET "${ARG_TARGET}"
    VERSION "${ARG_VERSION}"
    OUTPUT_NAME "brimbleton_impl.${ARG_VERSION}"
    OUTPUT_DIRECTORY "${ARG_OUTPUT_DIRECTORY}"
    SOURCES
      "${source_dir}/impl_extension.cpp"
      "${source_dir}/startup_snapshot.cpp"
      "${source_dir}/rows_function.cpp"
      "${source_dir}/brimbleton_storage.cpp"
    DEFINITIONS "BK_IMPL_VERSION=\"${ARG_VERSION}\"")
  # Only the contract header of the bootstrap: none of its code is compiled in here.
  target_include_directories(${ARG_TARGET} PRIVATE "${PROJECT_SOURCE_DIR}/extensions/native/src")

  set(file "${ARG_OUTPUT_DIRECTORY}/brimbleton_impl.${ARG_VERSION}.duckdb_extension")
  # What a download host serves: made once at build time rather than in every test process.
  add_custom_command(OUTPUT "${file}.gz"
    COMMAND sh -c "gzip -c -n \"$0\" > \"$1\"" "${file}" "${file}.gz"
    DEPENDS "${file}" ${ARG_TARGET}
    COMMENT "gzip of the implementation stand-in ${ARG_VERSION}"
    VERBATIM)
  add_custom_target(${ARG_TARGET}_gzip DEPENDS "${file}.gz")

  set_property(GLOBAL APPEND PROPERTY BK_IMPL_STANDIN_VERSIONS "${ARG_VERSION}")
  set_property(GLOBAL PROPERTY "BK_IMPL_STANDIN_FILE_${ARG_VERSION}" "${file}")
  set_property(GLOBAL PROPERTY "BK_IMPL_STANDIN_TARGET_${ARG_VERSION}" "${ARG_TARGET}")
  set_property(GLOBAL PROPERTY "BK_IMPL_STANDIN_GZIP_TARGET_${ARG_VERSION}" "${ARG_TARGET}_gzip")
endfunction()

# What bk_add_impl_standin recorded of a version (FILE, TARGET or GZIP_TARGET); an error for a
# version not built here
function(bk_impl_standin_property what version out_var)
  get_property(value GLOBAL PROPERTY "BK_IMPL_STANDIN_${what}_${version}")
  if(NOT value)
    message(FATAL_ERROR "no implementation stand-in of version ${version} is built")
  endif()
  set(${out_var} "${value}" PARENT_SCOPE)
endfunction()

function(bk_impl_standin_file version out_var)
  bk_impl_standin_property(FILE ${version} value)
  set(${out_var} "${value}" PARENT_SCOPE)
endfunction()

function(bk_impl_standin_target version out_var)
  bk_impl_standin_property(TARGET ${version} value)
  set(${out_var} "${value}" PARENT_SCOPE)
endfunction()

function(bk_use_impl_standins target)
  cmake_parse_arguments(ARG "GZIP" "" "VERSIONS" ${ARGN})
  if(NOT ARG_VERSIONS)
    message(FATAL_ERROR "bk_use_impl_standins: VERSIONS is required")
  endif()
  set(download_directory "")
  foreach(version IN LISTS ARG_VERSIONS)
    bk_impl_standin_file(${version} file)
    bk_impl_standin_target(${version} standin_target)
    string(MAKE_C_IDENTIFIER "BK_IMPL_STANDIN_${version}" definition)
    target_compile_definitions(${target} PRIVATE ${definition}="${file}")
    add_dependencies(${target} ${standin_target})
    if(ARG_GZIP)
      bk_impl_standin_property(GZIP_TARGET ${version} gzip_target)
      add_dependencies(${target} ${gzip_target})
      get_filename_component(directory "${file}" DIRECTORY)
      if(download_directory AND NOT download_directory STREQUAL directory)
        message(FATAL_ERROR "bk_use_impl_standins: the gzip streams of ${ARG_VERSIONS} are not in one directory")
      endif()
      set(download_directory "${directory}")
    endif()
  endforeach()
  if(ARG_GZIP)
    target_compile_definitions(${target} PRIVATE BK_IMPL_STANDIN_DOWNLOAD_DIRECTORY="${download_directory}")
  endif()
endfunction()
