# GoogleTest for the win32 build, compiled from the sources that libgtest-dev
# installs (there is no mingw build of it to find), with the targets that
# find_package(GTest) gives on linux.
include_guard(GLOBAL)

find_path(QVX_GTEST_SOURCE_DIR CMakeLists.txt
  PATHS /usr/src/googletest NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH REQUIRED)

set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
# Windows' own threads inside GoogleTest (not winpthread).
set(gtest_disable_pthreads ON CACHE BOOL "" FORCE)
add_subdirectory(${QVX_GTEST_SOURCE_DIR} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)

foreach(lib gtest gtest_main gmock gmock_main)
  if(NOT TARGET GTest::${lib})
    add_library(GTest::${lib} ALIAS ${lib})
  endif()
endforeach()
