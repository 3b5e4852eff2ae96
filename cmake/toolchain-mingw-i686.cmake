# Cross build for 32-bit Windows with mingw-w64 (i686): Quarvex.dll and
# Pelorin.dll. The posix thread model of the compiler is used (std::thread,
# std::mutex); its winpthread is linked statically together with libgcc and
# libstdc++, so the DLLs need nothing beyond Windows' own libraries.
#
#   cmake -S . -B build/win32 -G Ninja \
#         -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-mingw-i686.cmake
#
# Tests run under Wine (CMAKE_CROSSCOMPILING_EMULATOR, see cmake/win32.cmake).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86)

set(QVX_MINGW_PREFIX i686-w64-mingw32 CACHE STRING "mingw-w64 target triple")

# Prefer the posix thread variant; the plain name is only a fallback (its
# thread model is whatever update-alternatives selected).
find_program(QVX_MINGW_CC NAMES ${QVX_MINGW_PREFIX}-gcc-posix ${QVX_MINGW_PREFIX}-gcc REQUIRED)
find_program(QVX_MINGW_CXX NAMES ${QVX_MINGW_PREFIX}-g++-posix ${QVX_MINGW_PREFIX}-g++ REQUIRED)
find_program(QVX_MINGW_RC NAMES ${QVX_MINGW_PREFIX}-windres REQUIRED)
set(CMAKE_C_COMPILER ${QVX_MINGW_CC})
set(CMAKE_CXX_COMPILER ${QVX_MINGW_CXX})
set(CMAKE_RC_COMPILER ${QVX_MINGW_RC})

set(CMAKE_FIND_ROOT_PATH /usr/${QVX_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# pkg-config sees the target's packages only, never the build machine's.
set(ENV{PKG_CONFIG_LIBDIR} ${CMAKE_FIND_ROOT_PATH}/lib/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")

# Floating point in SSE2 registers (as on x86-64), not in the x87's 80-bit
# ones, so that spectra and interpolations come out as on linux. Callers of
# the exports keep only 4-byte stack alignment (the stdcall ABI); functions
# that need more realign their own frame.
set(CMAKE_C_FLAGS_INIT "-msse2 -mfpmath=sse -mstackrealign")
set(CMAKE_CXX_FLAGS_INIT "-msse2 -mfpmath=sse -mstackrealign")

# The compiler's runtime goes into every image: no libgcc_s_dw2-1.dll,
# libstdc++-6.dll or libwinpthread-1.dll next to the DLLs.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
