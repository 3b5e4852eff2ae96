# Fails when libPelorin imports a driver-library export by symbol instead of
# binding it through QuarvexProcByOrdinal / QuarvexProcByName.
execute_process(COMMAND ${NM} -D --undefined-only ${LIB} OUTPUT_VARIABLE undefined RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "nm failed on ${LIB}")
endif()
string(REGEX MATCHALL "[^\n]*dso[A-Za-z@_0-9]*" direct "${undefined}")
if(direct)
  message(FATAL_ERROR "libPelorin imports driver exports directly:\n${direct}")
endif()
if(NOT undefined MATCHES "QuarvexProcByOrdinal" OR NOT undefined MATCHES "QuarvexProcByName")
  message(FATAL_ERROR "libPelorin does not bind through the export directory:\n${undefined}")
endif()
