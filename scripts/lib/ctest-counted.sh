# Sourced by the test scripts. ctest_counted NAME DIR [ctest args...] runs
# ctest in DIR and, when scripts/test collects them (QVX_TEST_SUMMARY),
# records how many tests it ran as "NAME N tests".
ctest_counted() {
  local name=$1 dir=$2; shift 2
  local log rc=0
  log=$(mktemp)
  (cd "$dir" && ctest --output-on-failure "$@") 2>&1 | tee "$log" || rc=$?
  if [ "$rc" -eq 0 ] && [ -n "${QVX_TEST_SUMMARY:-}" ]; then
    local n
    n=$(sed -n 's/.*tests passed, 0 tests failed out of \([0-9]*\).*/\1/p' "$log" | tail -n 1)
    echo "$name ${n:-0} tests" >> "$QVX_TEST_SUMMARY"
  fi
  rm -f "$log"
  return "$rc"
}
