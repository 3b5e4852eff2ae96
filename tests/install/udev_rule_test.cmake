# The udev rule: made from the ids as lsusb shows them (a 0x prefix and upper
# case tolerated), refused for malformed ids, and its numbering program gives
# a device the number its link already has, else the lowest free one.
#
# In: RULE_SCRIPT (cmake/QvxUdevRule.cmake), WORK_DIR.
cmake_minimum_required(VERSION 3.25)

file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR}/dev ${WORK_DIR}/nodes)

function(make_rule out vendor product group)
  execute_process(COMMAND ${CMAKE_COMMAND} -DOUTPUT=${out} -DVENDOR=${vendor} -DPRODUCT=${product}
                          -DGROUP=${group} -P ${RULE_SCRIPT}
                  RESULT_VARIABLE rc OUTPUT_QUIET ERROR_VARIABLE err)
  set(rc ${rc} PARENT_SCOPE)
  set(err "${err}" PARENT_SCOPE)
endfunction()

# ---- generation ----
set(rule ${WORK_DIR}/60-qvx.rules)
make_rule(${rule} 0xF055 C2d0 scope)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "rule generation failed:\n${err}")
endif()
file(READ ${rule} text)
foreach(expected
    [[ACTION=="remove", GOTO="qvx_end"]]
    [[SUBSYSTEM!="usb", GOTO="qvx_end"]]
    [[ENV{DEVTYPE}!="usb_device", GOTO="qvx_end"]]
    [[ATTR{idVendor}!="f055", GOTO="qvx_end"]]
    [[ATTR{idProduct}!="c2d0", GOTO="qvx_end"]]
    [[MODE="0660", GROUP="scope", TAG+="uaccess"]]
    [[SYMLINK+="qvx-%c"]]
    [[LABEL="qvx_end"]])
  string(FIND "${text}" "${expected}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "the rule lacks ${expected}:\n${text}")
  endif()
endforeach()
if(text MATCHES "@")
  message(FATAL_ERROR "the rule has an unfilled placeholder:\n${text}")
endif()

foreach(bad 12345 g055 0x12 04b4x)
  make_rule(${WORK_DIR}/bad.rules ${bad} c2d0 plugdev)
  if(rc EQUAL 0 OR EXISTS ${WORK_DIR}/bad.rules)
    message(FATAL_ERROR "vendor id \"${bad}\" was accepted")
  endif()
endforeach()
make_rule(${WORK_DIR}/bad.rules f055 c2d0 "plug dev")
if(rc EQUAL 0)
  message(FATAL_ERROR "group \"plug dev\" was accepted")
endif()

# ---- numbering ----
# The program as udev runs it: $$ is $, $devnode the device's node; /dev/qvx-N
# is moved to the scratch folder.
if(NOT text MATCHES "PROGRAM=\"([^\"]*)\"")
  message(FATAL_ERROR "the rule has no PROGRAM")
endif()
set(program "${CMAKE_MATCH_1}")
if(NOT program MATCHES "^/bin/sh -c '([^']*)' qvx-slot \\$devnode$")
  message(FATAL_ERROR "unexpected PROGRAM: ${program}")
endif()
set(script "${CMAKE_MATCH_1}")
string(REPLACE "$$" "$" script "${script}")
string(REPLACE "/dev/qvx-" "${WORK_DIR}/dev/qvx-" script "${script}")

foreach(node a b c d e)
  file(TOUCH ${WORK_DIR}/nodes/${node})
endforeach()

# slot(<case> <expected number or "none"> <node> [N=<node>|N=gone]...)
function(slot what expected node)
  file(GLOB links ${WORK_DIR}/dev/qvx-*)
  if(links)
    file(REMOVE ${links})
  endif()
  foreach(link ${ARGN})
    string(REGEX MATCH "^([0-9])=(.*)$" _ "${link}")
    file(CREATE_LINK ${WORK_DIR}/nodes/${CMAKE_MATCH_2} ${WORK_DIR}/dev/qvx-${CMAKE_MATCH_1} SYMBOLIC)
  endforeach()
  execute_process(COMMAND /bin/sh -c "${script}" qvx-slot ${WORK_DIR}/nodes/${node}
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(expected STREQUAL "none")
    if(rc EQUAL 0)
      message(FATAL_ERROR "${what}: got number ${out}, expected none")
    endif()
  elseif(NOT rc EQUAL 0 OR NOT out STREQUAL expected)
    message(FATAL_ERROR "${what}: got \"${out}\" (exit ${rc}), expected ${expected}")
  endif()
endfunction()

slot("first instrument" 0 a)
slot("second instrument" 1 a 0=b)
slot("lowest free number" 1 a 0=b 2=c)
slot("an instrument keeps its number" 2 a 0=b 2=a)
slot("a stale link is free" 0 a 0=gone 1=b)
slot("all four taken" none a 0=b 1=c 2=d 3=e)

file(REMOVE_RECURSE ${WORK_DIR})
