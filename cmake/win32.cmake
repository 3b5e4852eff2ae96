# The win32 build (mingw-w64 i686, cmake/toolchain-mingw-i686.cmake):
# Wine as the emulator of the test programs, the .def files made from the
# export tables, the import libraries and the version resource.
#
# Included from the top-level CMakeLists.txt before any target exists.
include_guard(GLOBAL)

enable_language(RC)

# Every program and DLL in one folder, so that the test programs find
# Quarvex.dll and Pelorin.dll next to them.
set(CMAKE_RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)

# Wine in a prefix of the build's own, so that test runs of different build
# folders never share (or race on) one prefix.
if(CMAKE_CROSSCOMPILING AND NOT CMAKE_CROSSCOMPILING_EMULATOR)
  find_program(QVX_WINE NAMES wine)
  if(QVX_WINE)
    set(QVX_WINEPREFIX ${CMAKE_BINARY_DIR}/wineprefix)
    configure_file(${CMAKE_CURRENT_LIST_DIR}/win32-wine-run.sh.in ${CMAKE_BINARY_DIR}/qvx-wine
      @ONLY FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                             WORLD_READ WORLD_EXECUTE)
    set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_BINARY_DIR}/qvx-wine)
  else()
    message(STATUS "wine not found: the win32 test programs are built but cannot run")
  endif()
endif()

find_program(QVX_DLLTOOL NAMES ${QVX_MINGW_PREFIX}-dlltool dlltool REQUIRED)

# Reads an export table (X-macro lines `MACRO(ordinal, "name", symbol, bytes)`)
# into four parallel lists: <out>_ORDINALS, <out>_NAMES, <out>_SYMBOLS,
# <out>_BYTES. Fails on a malformed line, a repeated ordinal or name, an
# argument size that is not whole 32-bit slots, or a decorated name that does
# not match its symbol and size.
function(qvx_read_export_table table macro out)
  file(STRINGS ${table} lines REGEX "^[ \t]*${macro}\\(")
  set(ordinals "")
  set(names "")
  set(symbols "")
  set(bytes "")
  foreach(line IN LISTS lines)
    if(NOT line MATCHES "^[ \t]*${macro}\\([ \t]*([0-9]+)[ \t]*,[ \t]*\"([^\"]+)\"[ \t]*,[ \t]*([A-Za-z_][A-Za-z0-9_]*)[ \t]*,[ \t]*([0-9]+)[ \t]*\\)[ \t]*$")
      message(FATAL_ERROR "${table}: cannot read export line: ${line}")
    endif()
    set(o ${CMAKE_MATCH_1})
    set(n ${CMAKE_MATCH_2})
    set(s ${CMAKE_MATCH_3})
    set(b ${CMAKE_MATCH_4})
    if(o IN_LIST ordinals)
      message(FATAL_ERROR "${table}: ordinal ${o} appears twice")
    endif()
    if(n IN_LIST names)
      message(FATAL_ERROR "${table}: name ${n} appears twice")
    endif()
    math(EXPR slots "${b} % 4")
    if(NOT slots EQUAL 0)
      message(FATAL_ERROR "${table}: ${n}: ${b} argument bytes are not whole 32-bit slots")
    endif()
    if(n MATCHES "@" AND NOT n STREQUAL "_${s}@${b}")
      message(FATAL_ERROR "${table}: decorated name ${n} does not match _${s}@${b}")
    endif()
    if(NOT n MATCHES "@" AND NOT n STREQUAL s)
      message(FATAL_ERROR "${table}: exported name ${n} differs from its symbol ${s}")
    endif()
    list(APPEND ordinals ${o})
    list(APPEND names ${n})
    list(APPEND symbols ${s})
    list(APPEND bytes ${b})
  endforeach()
  if(NOT ordinals)
    message(FATAL_ERROR "${table}: no ${macro} lines")
  endif()
  set(${out}_ORDINALS ${ordinals} PARENT_SCOPE)
  set(${out}_NAMES ${names} PARENT_SCOPE)
  set(${out}_SYMBOLS ${symbols} PARENT_SCOPE)
  set(${out}_BYTES ${bytes} PARENT_SCOPE)
endfunction()

# Writes path with content unless it already holds exactly that (so that an
# unchanged table does not relink the DLL).
function(qvx_write_if_changed path content)
  if(EXISTS ${path})
    file(READ ${path} old)
    if(old STREQUAL content)
      return()
    endif()
  endif()
  file(WRITE ${path} "${content}")
endfunction()

# Generates two .def files from an export table:
#  - <dll>.def for the linker: `name=symbol@bytes @ordinal` per export (the
#    decorated names quoted, as written in the table), and nothing else: no
#    export is marked __declspec(dllexport) and --kill-at is not used, so the
#    DLL exports exactly these names and ordinals.
#  - <dll>-import.def for dlltool: `symbol@bytes @ordinal == name`, the import
#    library for applications that call the exports through the public
#    header (a stdcall call refers to _symbol@bytes; the import is by name).
# The table is a configure dependency, so an edit regenerates both.
function(qvx_win32_def_files table macro dll out_link out_import)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${table})
  qvx_read_export_table(${table} ${macro} t)
  set(header "; Generated from ${table} by cmake/win32.cmake; do not edit.\nLIBRARY ${dll}.dll\nEXPORTS\n")
  set(link_def "${header}")
  set(import_def "${header}")
  list(LENGTH t_ORDINALS count)
  math(EXPR last "${count} - 1")
  foreach(i RANGE ${last})
    list(GET t_ORDINALS ${i} o)
    list(GET t_NAMES ${i} n)
    list(GET t_SYMBOLS ${i} s)
    list(GET t_BYTES ${i} b)
    if(n MATCHES "@")
      string(APPEND link_def "\"${n}\"=${s}@${b} @${o}\n")
    else()
      string(APPEND link_def "${n}=${s}@${b} @${o}\n")
    endif()
    string(APPEND import_def "${s}@${b} @${o} == ${n}\n")
  endforeach()
  set(link_path ${CMAKE_BINARY_DIR}/win32/${dll}.def)
  set(import_path ${CMAKE_BINARY_DIR}/win32/${dll}-import.def)
  qvx_write_if_changed(${link_path} "${link_def}")
  qvx_write_if_changed(${import_path} "${import_def}")
  set(${out_link} ${link_path} PARENT_SCOPE)
  set(${out_import} ${import_path} PARENT_SCOPE)
endfunction()

# Makes `target` (a SHARED library) a DLL whose exports are exactly the
# export table's: links with the generated .def, then replaces the linker's
# import library by the one dlltool makes from the import .def.
function(qvx_win32_dll target table macro)
  qvx_win32_def_files(${table} ${macro} ${target} link_def import_def)
  set_target_properties(${target} PROPERTIES PREFIX "" OUTPUT_NAME ${target}
    LINK_DEPENDS ${link_def})
  target_link_options(${target} PRIVATE ${link_def})
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${QVX_DLLTOOL} -m i386 -D $<TARGET_FILE_NAME:${target}> -d ${import_def}
            -l $<TARGET_LINKER_FILE:${target}>
    COMMENT "Import library of ${target}.dll (by name, stdcall)"
    VERBATIM)
endfunction()

# Pelorin.dll binds Quarvex.dll through an import library of its own that
# dlltool makes from `def`: twelve exports by ordinal and
# "_dsoGetLogicData@4" by name, nothing else. (pelorin_static, the tests'
# static link, takes the same names from quarvex_static instead.)
function(qvx_win32_bind_sdk dll def)
  set(lib ${CMAKE_BINARY_DIR}/win32/libquarvex_sdk_imports.a)
  add_custom_command(OUTPUT ${lib}
    COMMAND ${QVX_DLLTOOL} -m i386 -d ${def} -l ${lib}
    DEPENDS ${def}
    COMMENT "Import library of Quarvex.dll for Pelorin.dll (by ordinal)"
    VERBATIM)
  add_custom_target(quarvex_sdk_imports DEPENDS ${lib})
  add_dependencies(${dll} quarvex_sdk_imports Quarvex)
  target_link_libraries(${dll} PRIVATE ${lib} gdi32)
endfunction()
