# Build options as usage requirements instead of global flags. Every target
# of the tree links qvx_options (libraries PUBLIC, so whoever links them is
# compiled and linked the same way; programs PRIVATE):
#   qvx_warnings    -Wall -Wextra
#   qvx_sanitize    AddressSanitizer + UndefinedBehaviorSanitizer (QVX_SANITIZE)
#   qvx_coverage    gcov instrumentation (QVX_COVERAGE)
include_guard(GLOBAL)

option(QVX_SANITIZE "Build with AddressSanitizer and UndefinedBehaviorSanitizer" OFF)
option(QVX_COVERAGE "Build with coverage instrumentation (gcov)" OFF)

add_library(qvx_warnings INTERFACE)
target_compile_options(qvx_warnings INTERFACE -Wall -Wextra)

add_library(qvx_sanitize INTERFACE)
if(QVX_SANITIZE)
  target_compile_options(qvx_sanitize INTERFACE
    -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  target_link_options(qvx_sanitize INTERFACE -fsanitize=address,undefined)
endif()

add_library(qvx_coverage INTERFACE)
if(QVX_COVERAGE)
  target_compile_options(qvx_coverage INTERFACE --coverage)
  target_link_options(qvx_coverage INTERFACE --coverage)
endif()

add_library(qvx_options INTERFACE)
target_link_libraries(qvx_options INTERFACE qvx_warnings qvx_sanitize qvx_coverage)
