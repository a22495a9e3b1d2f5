# bk_add_loadable_extension(NAME <name> SOURCES <files...> [VERSION <text>] [OUTPUT_DIRECTORY <dir>]
#                           [OUTPUT_NAME <file name without suffix>] [LINK <targets...>])
#
# Builds a DuckDB loadable extension the way DuckDB builds its own: a shared module,
# file <name>.duckdb_extension, that does not link libduckdb (the host process provides
# DuckDB's symbols), keeps everything hidden but its entry point <name>_duckdb_cpp_init,
# and carries DuckDB's metadata footer (magic "4", platform, DuckDB version, extension
# version, ABI "CPP") appended after the link.
#
# The file is stripped, as DuckDB ships its own: its debug information goes to
# <file>.debug beside it, which the file names in its .gnu_debuglink section, so gdb and
# the sanitizers' symbolizers still find function names and lines. The footer comes last,
# after the strip, because DuckDB reads it from the file's last 512 bytes.

set(BK_DUCKDB_PLATFORM "linux_amd64" CACHE STRING "DuckDB platform written into extension footers")
set(BK_DUCKDB_FOOTER_VERSION "v${BK_DUCKDB_VERSION}" CACHE STRING "DuckDB version written into extension footers")

if(NOT CMAKE_OBJCOPY)
  message(FATAL_ERROR "objcopy (binutils) is needed to strip loadable extensions")
endif()

add_executable(bk_append_extension_footer "${CMAKE_CURRENT_LIST_DIR}/../tools/append_extension_footer.cpp")

function(bk_add_loadable_extension)
  cmake_parse_arguments(ARG "" "NAME;VERSION;OUTPUT_DIRECTORY;OUTPUT_NAME;TARGET" "SOURCES;LINK;DEFINITIONS" ${ARGN})
  if(NOT ARG_NAME)
    message(FATAL_ERROR "bk_add_loadable_extension: NAME is required")
  endif()
  if(NOT ARG_VERSION)
    set(ARG_VERSION "${PROJECT_VERSION}")
  endif()
  if(NOT ARG_TARGET)
    set(ARG_TARGET "${ARG_NAME}_loadable_extension")
  endif()
  if(NOT ARG_OUTPUT_NAME)
    set(ARG_OUTPUT_NAME "${ARG_NAME}")
  endif()
  if(NOT ARG_OUTPUT_DIRECTORY)
    set(ARG_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/extensions")
  endif()

  set(target "${ARG_TARGET}")
  add_library(${target} MODULE ${ARG_SOURCES})
  target_link_libraries(${target} PRIVATE bk_duckdb_headers ${ARG_LINK})
  if(ARG_DEFINITIONS)
    target_compile_definitions(${target} PRIVATE ${ARG_DEFINITIONS})
  endif()

  set(version_script "${CMAKE_CURRENT_BINARY_DIR}/${target}.exports")
  file(WRITE "${version_script}" "{\n  global: ${ARG_NAME}_duckdb_cpp_init;\n  local: *;\n};\n")
  set_target_properties(${target} PROPERTIES
    PREFIX ""
    OUTPUT_NAME "${ARG_OUTPUT_NAME}"
    SUFFIX ".duckdb_extension"
    LIBRARY_OUTPUT_DIRECTORY "${ARG_OUTPUT_DIRECTORY}"
    CXX_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON
    POSITION_INDEPENDENT_CODE ON
    LINK_DEPENDS "${version_script}")
  target_link_options(${target} PRIVATE
    "-Wl,--exclude-libs,ALL"
    "-Wl,--version-script=${version_script}")

  set(file "$<TARGET_FILE:${target}>")
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND "${CMAKE_OBJCOPY}" --only-keep-debug "${file}" "${file}.debug"
    COMMAND "${CMAKE_OBJCOPY}" --strip-all "--add-gnu-debuglink=${file}.debug" "${file}"
    COMMAND bk_append_extension_footer "${file}"
            "${BK_DUCKDB_PLATFORM}" "${BK_DUCKDB_FOOTER_VERSION}" "${ARG_VERSION}" "CPP"
    COMMENT "Stripping ${ARG_OUTPUT_NAME}.duckdb_extension (debug information into .debug) and appending the DuckDB metadata footer"
    VERBATIM)
  set_property(TARGET ${target} APPEND PROPERTY ADDITIONAL_CLEAN_FILES "${file}.debug")
  add_dependencies(${target} bk_append_extension_footer)
endfunction()
