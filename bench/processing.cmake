# bench_processing: dsoFFT against FFTW's complex double transform (when
# pkg-config finds fftw3), built only where Google Benchmark is installed.
find_package(benchmark QUIET)
if(benchmark_FOUND)
  add_executable(bench_processing ${CMAKE_CURRENT_LIST_DIR}/bench_processing.cpp)
  target_link_libraries(bench_processing PRIVATE quarvex_static benchmark::benchmark)
  # The plain step-by-step spectrum of the tests, for the error counter.
  target_include_directories(bench_processing PRIVATE ${PROJECT_SOURCE_DIR}/tests/processing)
  # The window names, from libqvx's table (a header of constants).
  target_include_directories(bench_processing PRIVATE ${PROJECT_SOURCE_DIR}/api ${QVX_INCLUDE_DIR})
  find_package(PkgConfig QUIET)
  if(PKG_CONFIG_FOUND)
    pkg_check_modules(FFTW3 QUIET IMPORTED_TARGET fftw3)
  endif()
  if(FFTW3_FOUND)
    target_link_libraries(bench_processing PRIVATE PkgConfig::FFTW3)
    target_compile_definitions(bench_processing PRIVATE QVX_BENCH_FFTW=1)
  endif()
endif()
