# Sourced by scripts/test and scripts/stress-test: the builds and test runs they share.
# KV_TEST_JOBS sets the number of tests run at once (default: the number of processors).
kv_jobs() { echo "${KV_TEST_JOBS:-$(nproc)}"; }

# The thread-sanitizer build holds only the concurrent code and its tests.
kv_tsan_targets=(unit_util_tests unit_engine_tests unit_app_tests integration_engine_tests)
kv_tsan_tests='unit_util_tests\.(Guarded|ThreadPool)|unit_engine_tests|unit_app_tests|integration_engine_tests'

kv_build_asan() { scripts/build asan; }
kv_test_asan() {
  local status=0
  ctest --preset asan -j "$(kv_jobs)" || status=$?
  kv_report_skipped build/asan
  return "$status"
}
# A test that could not run here (no root, no network namespaces, no display) says why in a line
# beginning "SKIPPED:"; those lines are repeated at the end of the stage, where they are seen.
kv_report_skipped() {
  local log="$1/Testing/Temporary/LastTest.log"
  [ -f "$log" ] || return 0
  grep -h '^SKIPPED:' "$log" | sort -u | sed 's/^/== /' || true
}
kv_build_tsan() { scripts/build tsan "${kv_tsan_targets[@]}"; }
kv_test_tsan() {
  ctest --test-dir build/tsan -j "$(kv_jobs)" --output-on-failure -R "$kv_tsan_tests"
}
