# cmake --install: the libraries with their SONAMEs, the public headers
# (in include/quarvex/, with forwarding headers at the old include/<name>.h
# paths), pkg-config files (quarvex, pelorin, qvxgdi, qvx), the CMake package
# (find_package(Quarvex) gives Quarvex::Quarvex, Quarvex::Pelorin,
# Quarvex::QvxGdi and Quarvex::qvx), the tools qvx-sim and qvx-scope when
# they are built, and the udev rule when the instrument's USB ids are given.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)
include(QvxUdevRule)

set(QVX_USB_VENDOR_ID "" CACHE STRING
  "USB vendor id of the instrument, four hex digits as lsusb shows them; with QVX_USB_PRODUCT_ID installs the udev rule")
set(QVX_USB_PRODUCT_ID "" CACHE STRING "USB product id of the instrument, four hex digits")
set(QVX_USB_GROUP "plugdev" CACHE STRING "Group that the udev rule gives access to the instrument")
set(QVX_UDEV_RULES_DIR "lib/udev/rules.d" CACHE STRING
  "Where the udev rule goes (relative: under the install prefix; udev reads /usr/lib/udev/rules.d and /etc/udev/rules.d)")

set(_qvx_libraries)
foreach(lib Quarvex Pelorin QvxGdi)
  if(TARGET ${lib})
    list(APPEND _qvx_libraries ${lib})
  endif()
endforeach()

# Installed libraries find each other, and the tools find the libraries, in
# any prefix.
set_target_properties(${_qvx_libraries} PROPERTIES INSTALL_RPATH "$ORIGIN")
set(_qvx_tools)
foreach(tool qvx-sim qvx-scope qvx-decode)
  if(TARGET ${tool})
    list(APPEND _qvx_tools ${tool})
    file(RELATIVE_PATH _qvx_bin_to_lib "/${CMAKE_INSTALL_BINDIR}" "/${CMAKE_INSTALL_LIBDIR}")
    set_target_properties(${tool} PROPERTIES INSTALL_RPATH "$ORIGIN/${_qvx_bin_to_lib}")
  endif()
endforeach()

if(WIN32)
  # The DLLs, their import libraries and the headers; the rest is for linux.
  install(TARGETS ${_qvx_libraries}
    RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
    ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
  file(GLOB _qvx_public_headers ${QVX_INCLUDE_DIR}/*.h)
  install(FILES ${_qvx_public_headers} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
  return()
endif()

install(TARGETS ${_qvx_libraries} EXPORT QuarvexTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
if(_qvx_tools)
  install(TARGETS ${_qvx_tools} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()

# The headers in their own folder; #include <qvx.h> keeps working through a
# forwarding header of each name.
file(GLOB _qvx_public_headers ${QVX_INCLUDE_DIR}/*.h)
install(FILES ${_qvx_public_headers} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/quarvex)
set(_qvx_forwarders)
foreach(header ${_qvx_public_headers})
  get_filename_component(name ${header} NAME)
  set(forwarder ${PROJECT_BINARY_DIR}/packaging/include/${name})
  file(CONFIGURE OUTPUT ${forwarder} CONTENT
"/* The Quarvex headers live in quarvex/; this keeps #include <${name}> working. */
#include \"quarvex/${name}\"
")
  list(APPEND _qvx_forwarders ${forwarder})
endforeach()
install(FILES ${_qvx_forwarders} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

# ---- CMake package ----
set(_qvx_cmake_dir ${CMAKE_INSTALL_LIBDIR}/cmake/Quarvex)
install(EXPORT QuarvexTargets NAMESPACE Quarvex:: DESTINATION ${_qvx_cmake_dir})
configure_package_config_file(${PROJECT_SOURCE_DIR}/packaging/QuarvexConfig.cmake.in
  ${PROJECT_BINARY_DIR}/packaging/QuarvexConfig.cmake
  INSTALL_DESTINATION ${_qvx_cmake_dir})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/packaging/QuarvexConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/packaging/QuarvexConfig.cmake
  ${PROJECT_BINARY_DIR}/packaging/QuarvexConfigVersion.cmake
  DESTINATION ${_qvx_cmake_dir})

# ---- licence ----
install(FILES ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION ${CMAKE_INSTALL_DOCDIR})

# ---- pkg-config ----
set(_qvx_pc_names)
foreach(lib ${_qvx_libraries} qvx)
  if(TARGET ${lib})
    string(TOLOWER ${lib} name)
    list(APPEND _qvx_pc_names ${name})
  endif()
endforeach()
install(CODE "
  set(QVX_PC_NAMES [[${_qvx_pc_names}]])
  set(QVX_PC_TEMPLATES [[${PROJECT_SOURCE_DIR}/packaging/pkgconfig]])
  set(QVX_PC_WORK [[${PROJECT_BINARY_DIR}/packaging/pkgconfig]])
  set(QVX_PC_LIBDIR [[${CMAKE_INSTALL_LIBDIR}]])
  set(QVX_PC_INCLUDEDIR [[${CMAKE_INSTALL_INCLUDEDIR}]])
  set(PROJECT_VERSION [[${PROJECT_VERSION}]])
  include([[${CMAKE_CURRENT_LIST_DIR}/QvxPkgConfigFiles.cmake]])
")

# ---- udev rule ----
if(QVX_USB_VENDOR_ID AND QVX_USB_PRODUCT_ID)
  qvx_udev_rule(${PROJECT_BINARY_DIR}/packaging/60-qvx.rules
    "${QVX_USB_VENDOR_ID}" "${QVX_USB_PRODUCT_ID}" "${QVX_USB_GROUP}")
  install(FILES ${PROJECT_BINARY_DIR}/packaging/60-qvx.rules DESTINATION ${QVX_UDEV_RULES_DIR})
elseif(QVX_USB_VENDOR_ID OR QVX_USB_PRODUCT_ID)
  message(WARNING "The udev rule needs both QVX_USB_VENDOR_ID and QVX_USB_PRODUCT_ID; it is not installed")
endif()
