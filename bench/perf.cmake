# Benchmarks of the libraries against the machine's limits (readback,
# device link, sinc stretch, display reduction, the acquisition cycle over
# an in-process instrument and over qvx-sim's socket). Run them all with
# scripts/bench; ctest only checks that each binary runs (tests/bench).
find_package(benchmark REQUIRED)

add_library(qvx_bench_support STATIC ${CMAKE_CURRENT_LIST_DIR}/memory_instrument.cpp)
target_include_directories(qvx_bench_support PUBLIC ${CMAKE_CURRENT_LIST_DIR} ${QVX_INCLUDE_DIR})
target_link_libraries(qvx_bench_support PUBLIC qvx_options)

# The replaced operator new and delete go into each binary itself.
add_executable(bench_driver ${CMAKE_CURRENT_LIST_DIR}/bench_driver.cpp ${CMAKE_CURRENT_LIST_DIR}/alloc_counter.cpp)
target_link_libraries(bench_driver PRIVATE quarvex_static qvx_bench_support benchmark::benchmark)

add_executable(bench_sdk ${CMAKE_CURRENT_LIST_DIR}/bench_sdk.cpp ${CMAKE_CURRENT_LIST_DIR}/alloc_counter.cpp)
target_link_libraries(bench_sdk PRIVATE pelorin_static qvx_bench_support benchmark::benchmark)

# libqvx's captures (the shared libraries, as an application links them).
add_executable(bench_api ${CMAKE_CURRENT_LIST_DIR}/bench_api.cpp)
target_link_libraries(bench_api PRIVATE qvx Quarvex qvx_bench_support benchmark::benchmark)

# The simulator of a run (bench_simulator.h) for the benchmarks over its
# socket; bench_socket needs it altogether.
if(TARGET qvx-sim)
  add_library(qvx_bench_simulator STATIC ${CMAKE_CURRENT_LIST_DIR}/bench_simulator.cpp)
  target_include_directories(qvx_bench_simulator PUBLIC ${CMAKE_CURRENT_LIST_DIR})
  target_compile_definitions(qvx_bench_simulator PRIVATE QVX_SIM_PROGRAM="$<TARGET_FILE:qvx-sim>")
  target_link_libraries(qvx_bench_simulator PUBLIC qvx_sim_launcher)
  add_dependencies(qvx_bench_simulator qvx-sim)
  foreach(b bench_sdk bench_api)
    target_compile_definitions(${b} PRIVATE QVX_SIM_PROGRAM=1)
    target_link_libraries(${b} PRIVATE qvx_bench_simulator)
  endforeach()
  add_executable(bench_socket ${CMAKE_CURRENT_LIST_DIR}/bench_socket.cpp)
  target_link_libraries(bench_socket PRIVATE quarvex_static qvx_bench_simulator benchmark::benchmark)
endif()

# The live page's control messages: parsing one into a command.
if(TARGET qvx_serve)
  add_executable(bench_control ${CMAKE_CURRENT_LIST_DIR}/bench_control.cpp)
  target_link_libraries(bench_control PRIVATE qvx_serve benchmark::benchmark)
endif()

# Protocol decoding per capture: qvx_logic_levels and the qvx-decode helper.
if(TARGET qvx-decode AND TARGET qvx_serve)
  add_executable(bench_decode ${CMAKE_CURRENT_LIST_DIR}/bench_decode.cpp)
  target_link_libraries(bench_decode PRIVATE qvx_serve qvx_sim_core benchmark::benchmark)
  target_compile_definitions(bench_decode PRIVATE QVX_DECODE_PROGRAM="$<TARGET_FILE:qvx-decode>")
  add_dependencies(bench_decode qvx-decode)
endif()

# The capture history: captures per second into it, memory and disk per
# capture, opening a capture from disk, the search.
if(TARGET qvx_history)
  add_executable(bench_history ${CMAKE_CURRENT_LIST_DIR}/bench_history.cpp)
  target_link_libraries(bench_history PRIVATE qvx_history benchmark::benchmark)
endif()
