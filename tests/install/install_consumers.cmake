# Installs the built tree into a scratch prefix, then builds and runs the
# consumer twice: with pkg-config and with find_package(Quarvex); and the
# README's C example, as written there, with `pkg-config --cflags --libs qvx`
# and with Quarvex::qvx, against the installed qvx-sim.
#
# In: BUILD_DIR, SOURCE_DIR (this folder), README, WORK_DIR, C_COMPILER,
# PKG_CONFIG, SANITIZE (ON in sanitizer builds: the consumer is built the
# same way), READELF (optional), PYTHON (python3 with numpy).
cmake_minimum_required(VERSION 3.25)

function(run)
  cmake_parse_arguments(R "" "WHAT;OUTPUT" "COMMAND" ${ARGN})
  execute_process(COMMAND ${R_COMMAND} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${R_WHAT} failed (${rc}):\n${out}\n${err}")
  endif()
  if(R_OUTPUT)
    set(${R_OUTPUT} "${out}" PARENT_SCOPE)
    message(STATUS "${R_WHAT}: ok")
  else()
    message(STATUS "${R_WHAT}: ok\n${out}")
  endif()
endfunction()

set(prefix ${WORK_DIR}/prefix)
file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR})
# An empty private device directory: the consumer finds no socket instrument.
file(MAKE_DIRECTORY ${WORK_DIR}/devices)
file(CHMOD ${WORK_DIR}/devices DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
set(ENV{QVX_DEVICE_DIR} ${WORK_DIR}/devices)

run(WHAT "cmake --install" COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})

# ---- what the install holds ----
foreach(lib Quarvex Pelorin QvxGdi)
  set(so ${prefix}/lib/lib${lib}.so)
  if(NOT IS_SYMLINK ${so} OR NOT EXISTS ${so}.1)
    message(FATAL_ERROR "${so} (a link) and ${so}.1 should be installed")
  endif()
  if(READELF)
    run(WHAT "readelf ${lib}" COMMAND ${READELF} -d ${so}.1 OUTPUT dynamic)
    if(NOT dynamic MATCHES "Library soname: \\[lib${lib}\\.so\\.1\\]")
      message(FATAL_ERROR "lib${lib}.so.1 lacks its SONAME")
    endif()
  endif()
endforeach()
foreach(header quarvex.h quarvex_port.h pelorin.h pelorin_poll.h qvxgdi.h qvx.h)
  if(NOT EXISTS ${prefix}/include/quarvex/${header})
    message(FATAL_ERROR "include/quarvex/${header} is not installed")
  endif()
  # The old path forwards to the header's own folder.
  file(READ ${prefix}/include/${header} forwarder)
  if(NOT forwarder MATCHES "#include \"quarvex/${header}\"")
    message(FATAL_ERROR "include/${header} does not forward to quarvex/${header}:\n${forwarder}")
  endif()
endforeach()
foreach(file lib/libqvx.so.1 bin/qvx-sim
    lib/pkgconfig/quarvex.pc lib/pkgconfig/pelorin.pc lib/pkgconfig/qvxgdi.pc lib/pkgconfig/qvx.pc
    lib/cmake/Quarvex/QuarvexConfig.cmake lib/cmake/Quarvex/QuarvexConfigVersion.cmake
    lib/cmake/Quarvex/QuarvexTargets.cmake)
  if(NOT EXISTS ${prefix}/${file})
    message(FATAL_ERROR "${file} is not installed")
  endif()
endforeach()
if(EXISTS ${prefix}/lib/udev)
  message(FATAL_ERROR "a udev rule was installed although no USB ids were given")
endif()

set(cflags)
set(ldflags)
if(SANITIZE)
  set(cflags -fsanitize=address,undefined -fno-omit-frame-pointer)
  set(ldflags -fsanitize=address,undefined)
endif()

# ---- pkg-config ----
set(ENV{PKG_CONFIG_PATH} ${prefix}/lib/pkgconfig)
run(WHAT "pkg-config" COMMAND ${PKG_CONFIG} --cflags --libs quarvex pelorin qvxgdi OUTPUT pc_flags)
separate_arguments(pc_flags UNIX_COMMAND "${pc_flags}")
run(WHAT "build with pkg-config"
  COMMAND ${C_COMPILER} -std=c11 -Wall -Werror ${cflags} ${SOURCE_DIR}/consumer.c -o ${WORK_DIR}/consumer-pc
          ${pc_flags} -lm ${ldflags} -Wl,-rpath,${prefix}/lib)
run(WHAT "run the pkg-config build" COMMAND ${WORK_DIR}/consumer-pc)

# The README's C example, as written, with nothing but qvx.pc's flags; run
# against the installed simulator it prints the 1 kHz sine's frequency.
file(READ ${README} readme)
string(REGEX MATCH "\n## C API\n.*\n```c\n(.*int main\\(void\\)[^`]*)```" found "${readme}")
if(NOT found)
  message(FATAL_ERROR "no C example in the README's C API section")
endif()
file(WRITE ${WORK_DIR}/app.c "${CMAKE_MATCH_1}")
run(WHAT "pkg-config qvx" COMMAND ${PKG_CONFIG} --cflags --libs qvx OUTPUT qvx_flags)
separate_arguments(qvx_flags UNIX_COMMAND "${qvx_flags}")
run(WHAT "build the README's example with pkg-config qvx"
  COMMAND ${C_COMPILER} ${cflags} ${WORK_DIR}/app.c -o ${WORK_DIR}/app-pc ${qvx_flags} ${ldflags}
          -Wl,-rpath,${prefix}/lib)
function(expect_one_kilohertz program)
  execute_process(
    COMMAND ${SOURCE_DIR}/with_sim.sh ${prefix}/bin/qvx-sim ${WORK_DIR}/sim-devices ${program}
    RESULT_VARIABLE rc OUTPUT_VARIABLE printed ERROR_VARIABLE said)
  if(NOT rc EQUAL 0 OR NOT printed MATCHES "^([0-9.e+]+) Hz\n$" OR CMAKE_MATCH_1 LESS 990
     OR CMAKE_MATCH_1 GREATER 1010)
    message(FATAL_ERROR "${program} against the installed qvx-sim (status ${rc}) printed \"${printed}\", "
      "not the 1 kHz sine's frequency; it said:\n${said}")
  endif()
  message(STATUS "${program} against the installed qvx-sim: ${printed}")
endfunction()
expect_one_kilohertz(${WORK_DIR}/app-pc)

# ---- the installed Python package ----
# It finds the libraries of its own prefix, not those of the build tree.
# (A sanitizer build's libraries need the sanitizer runtimes preloaded into
# the interpreter; the Python tests of that build do so, this one runs in
# the others.)
if(PYTHON AND NOT SANITIZE)
  file(GLOB_RECURSE init ${prefix}/lib/*.py)
  list(FILTER init INCLUDE REGEX "/quarvex/__init__\\.py$")
  list(LENGTH init found)
  if(NOT found EQUAL 1)
    message(FATAL_ERROR "the quarvex package is not installed once under ${prefix}/lib: ${init}")
  endif()
  get_filename_component(package_dir ${init} DIRECTORY)
  get_filename_component(site_dir ${package_dir} DIRECTORY)
  file(WRITE ${WORK_DIR}/which_lib.py
    "import quarvex\nimport quarvex._lib as lib\nprint(quarvex.__version__, lib.qvx._name)\n")
  run(WHAT "import the installed package"
    COMMAND ${CMAKE_COMMAND} -E env --unset=QVX_LIB_DIR PYTHONPATH=${site_dir} PYTHONDONTWRITEBYTECODE=1
            ${PYTHON} ${WORK_DIR}/which_lib.py
    OUTPUT imported)
  if(NOT imported MATCHES "^[0-9.]+ ${prefix}/lib/libqvx\\.so\\.1\n$")
    message(FATAL_ERROR "the installed package loaded \"${imported}\", not ${prefix}/lib/libqvx.so.1")
  endif()
endif()

# ---- find_package ----
string(JOIN " " cflags_str ${cflags})
string(JOIN " " ldflags_str ${ldflags})
run(WHAT "configure with find_package"
  COMMAND ${CMAKE_COMMAND} -S ${SOURCE_DIR}/consumer -B ${WORK_DIR}/consumer-build -G Ninja
          -DCMAKE_C_COMPILER=${C_COMPILER} -DCMAKE_PREFIX_PATH=${prefix} -DCMAKE_BUILD_TYPE=Debug
          -DREADME_APP=${WORK_DIR}/app.c
          "-DCMAKE_C_FLAGS=${cflags_str}" "-DCMAKE_EXE_LINKER_FLAGS=${ldflags_str}")
run(WHAT "build with find_package" COMMAND ${CMAKE_COMMAND} --build ${WORK_DIR}/consumer-build)
run(WHAT "run the find_package build" COMMAND ${WORK_DIR}/consumer-build/consumer)
expect_one_kilohertz(${WORK_DIR}/consumer-build/readme_app)

file(REMOVE_RECURSE ${WORK_DIR})
