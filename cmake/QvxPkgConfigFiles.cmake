# Run by cmake --install (see QvxInstall.cmake): writes the pkg-config files
# for the prefix actually installed into, so that --prefix and DESTDIR
# installs get paths that hold there.
#
# In: QVX_PC_NAMES (quarvex;pelorin;qvxgdi;qvx), QVX_PC_TEMPLATES (folder of the
# .pc.in files), QVX_PC_WORK (scratch folder), QVX_PC_LIBDIR and
# QVX_PC_INCLUDEDIR (as configured: relative to the prefix or absolute),
# PROJECT_VERSION.
set(QVX_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
foreach(kind LIBDIR INCLUDEDIR)
  if(IS_ABSOLUTE "${QVX_PC_${kind}}")
    set(QVX_PC_${kind}_ABS "${QVX_PC_${kind}}")
  else()
    set(QVX_PC_${kind}_ABS "${CMAKE_INSTALL_PREFIX}/${QVX_PC_${kind}}")
    set(QVX_PC_${kind} "\${prefix}/${QVX_PC_${kind}}")
  endif()
endforeach()

string(MD5 tag "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}")
foreach(name ${QVX_PC_NAMES})
  set(out "${QVX_PC_WORK}/${tag}/${name}.pc")
  configure_file("${QVX_PC_TEMPLATES}/${name}.pc.in" "${out}" @ONLY)
  file(INSTALL DESTINATION "${QVX_PC_LIBDIR_ABS}/pkgconfig" TYPE FILE FILES "${out}")
endforeach()
