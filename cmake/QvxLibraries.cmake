# The shapes the project's libraries and folder lists share.

# qvx_shared_library(name VERSION version [SOURCES file...]
#                    [OBJECTS objects STATIC static_name]): a shared library
# named Quarvex::<name> too, with the public headers, built with qvx_options
# like its users (sanitizers need that) and linked with no undefined symbol.
# Made of the object library `objects`, it gets the static twin
# `static_name` of the same objects for the tests.
function(qvx_shared_library name)
  cmake_parse_arguments(L "" "VERSION;OBJECTS;STATIC" "SOURCES" ${ARGN})
  add_library(${name} SHARED ${L_SOURCES})
  if(L_OBJECTS)
    target_link_libraries(${name} PRIVATE ${L_OBJECTS})
    add_library(${L_STATIC} STATIC)
    target_link_libraries(${L_STATIC} PUBLIC ${L_OBJECTS})
  endif()
  add_library(Quarvex::${name} ALIAS ${name})
  set_target_properties(${name} PROPERTIES VERSION ${L_VERSION} SOVERSION 1)
  target_include_directories(${name} PUBLIC
    $<BUILD_INTERFACE:${QVX_INCLUDE_DIR}>
    $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
  target_link_libraries(${name} PUBLIC $<BUILD_INTERFACE:qvx_options>)
  target_link_options(${name} PRIVATE -Wl,--no-undefined)
endfunction()

# qvx_require_listed_dirs(list): stops the configure when a folder below the
# current one has a CMakeLists.txt but is not named in the variable `list`,
# since it would silently not be built (or its tests not run).
function(qvx_require_listed_dirs list)
  file(RELATIVE_PATH here ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  file(GLOB folders LIST_DIRECTORIES true ${CMAKE_CURRENT_SOURCE_DIR}/*)
  foreach(dir IN LISTS folders)
    get_filename_component(name ${dir} NAME)
    if(EXISTS ${dir}/CMakeLists.txt AND NOT name IN_LIST ${list})
      message(FATAL_ERROR "${here}/${name} has a CMakeLists.txt but is not in ${list} (${here}/CMakeLists.txt)")
    endif()
  endforeach()
endfunction()
