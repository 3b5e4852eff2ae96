# Runs a dump program of the linux build natively and its win32 twin under
# Wine, in the same folder, then lets the linux program compare the two.
#   -DNATIVE=linux program -DPROGRAM=win32 program -DEMULATOR=wine wrapper -DOUT=folder
if(NOT EXISTS ${NATIVE})
  message(FATAL_ERROR "${NATIVE} does not exist: build the linux tree (QVX_LINUX_BUILD_DIR) first")
endif()
file(REMOVE_RECURSE ${OUT})
file(MAKE_DIRECTORY ${OUT})

execute_process(COMMAND ${NATIVE} write linux WORKING_DIRECTORY ${OUT} RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "linux run failed: ${rc}")
endif()
execute_process(COMMAND ${EMULATOR} ${PROGRAM} write wine WORKING_DIRECTORY ${OUT} RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "win32 run under Wine failed: ${rc}")
endif()
execute_process(COMMAND ${NATIVE} compare linux wine WORKING_DIRECTORY ${OUT} RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "the win32 results differ from the linux results (files in ${OUT})")
endif()
