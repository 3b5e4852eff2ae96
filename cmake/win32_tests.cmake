# The test suites in the win32 build. Each GoogleTest program is one ctest
# entry run under Wine (label `wine`; discovering every case would start Wine
# once per case). Tests that link the libraries link them statically
# (quarvex_static, pelorin_static): the in-process fake device installs
# itself through QuarvexSetDevicePort, which Quarvex.dll does not export.
# The DLLs themselves are tested through their export and import
# directories, LoadLibrary/GetProcAddress and the kernel calls (tests/win32).
include_guard(GLOBAL)

# Test folders that only make sense on linux.
set(QVX_WIN32_SKIPPED_TEST_DIRS
  driver  # libQuarvex.so's frame: dlopen load probe, QVX_DEVICE_DIR via setenv
          # (tests/win32 covers load and unload, discovery and the exports)
  gdi     # libQvxGdi, the linux drawing layer
  report  # the report page through libQvxGdi's recorder and raster contexts
          # (tests/win32 draws it with GDI and compares the pixels)
  usb     # the libusb backend under umockdev
  sim     # the simulator, Unix-domain sockets
  fuzz    # seed replays: Unix-domain sockets, the simulator's model and
          # libQvxGdi's recorder
)

# Single test programs and checks that only make sense on linux.
set(QVX_WIN32_SKIPPED_TESTS
  socket_port_test  # socket devices (Unix-domain sockets)
  sdk_drawing_test  # libQvxGdi's recording context (tests/win32 compares GDI pixels)
  sdk_core_imports  # ELF imports of libPelorin.so (tests/win32 reads Pelorin.dll's)
  request_worker_test  # counts /proc/self/task and forks (tests/win32 has the
                       # request thread's own cases)
)

# Single cases that only make sense on linux, as program:GoogleTestPattern.
set(QVX_WIN32_SKIPPED_CASES
  # counts /proc/self/task and /proc/self/fd, which under Wine are the Wine
  # process's own (tests/win32 counts the process's handles instead)
  link_test:Resources.ThousandVendorRequestsLeaveThreadsAndDescriptorsAsTheyWere
)

# The win32 form of qvx_add_test (tests/CMakeLists.txt): same arguments.
function(qvx_add_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS;LABELS" ${ARGN})
  if(name IN_LIST QVX_WIN32_SKIPPED_TESTS)
    return()
  endif()
  set(libs "")
  foreach(lib IN LISTS T_LIBS)
    if(lib MATCHES "^(Quarvex::)?Quarvex$")
      list(APPEND libs quarvex_static)
    elseif(lib MATCHES "^(Quarvex::)?Pelorin$")
      list(APPEND libs pelorin_static)
    else()
      list(APPEND libs ${lib})
    endif()
  endforeach()
  if(NOT T_LABELS)
    set(T_LABELS unit)
  endif()
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE qvx_options GTest::gtest_main ${libs})
  set(skipped "")
  foreach(entry IN LISTS QVX_WIN32_SKIPPED_CASES)
    if(entry MATCHES "^${name}:(.+)$")
      list(APPEND skipped ${CMAKE_MATCH_1})
    endif()
  endforeach()
  set(args "")
  if(skipped)
    list(JOIN skipped ":" patterns)
    set(args "--gtest_filter=-${patterns}")
  endif()
  add_test(NAME ${name} COMMAND ${name} ${args})
  set_tests_properties(${name} PROPERTIES LABELS "${T_LABELS};wine" TIMEOUT 300)
endfunction()

# Checks added with a plain add_test in the shared folders: the linux-only
# ones stay registered (their folders set properties on them) but disabled,
# so ctest lists them as not run. The built-in command is _add_test.
function(add_test)
  _add_test(${ARGV})
  if(ARGC GREATER 1 AND ARGV0 STREQUAL "NAME" AND ARGV1 IN_LIST QVX_WIN32_SKIPPED_TESTS)
    set_tests_properties(${ARGV1} PROPERTIES DISABLED TRUE)
  endif()
endfunction()
