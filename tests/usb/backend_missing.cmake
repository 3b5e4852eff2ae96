# Stands in for the USB tests when they cannot be built: they fail, not skip.
message(FATAL_ERROR "${WHY}")
