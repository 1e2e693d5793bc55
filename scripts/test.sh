#!/usr/bin/env bash
# Installs what is missing, builds everything and runs the test suite.
#   scripts/test.sh             the normal build, in build/: the whole suite
#   scripts/test.sh --sanitize  with AddressSanitizer and UndefinedBehaviorSanitizer, in
#                               build-asan/: the whole suite
#   scripts/test.sh --thread    with ThreadSanitizer, in build-tsan/: the unit suites and the
#                               black-box suites of the tracing agent and the endpoint; a race
#                               report from any process fails the run
# JOBS (default: the number of CPUs) bounds the build and the tests run at once; EXT_WERROR=ON
# fails the build on any compiler warning, as CI does.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
jobs=${JOBS:-$(nproc)}
dir=build
flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo "-DEXT_WERROR=${EXT_WERROR:-OFF}")
select=()
case "${1:-}" in
  --sanitize)
    dir=build-asan
    flags+=(-DEXT_SANITIZE=ON)
    export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0
    export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
    ;;
  --thread)
    dir=build-tsan
    flags+=(-DEXT_SANITIZE=thread)
    select=(-L '^(unit|agent_start_blackbox_test|reporting_blackbox_test|heartbeat_blackbox_test|spans_blackbox_test|endpoint_blackbox_test)$')
    # Reports go to files, not to the stderr that black-box tests compare, and every process
    # writes its own; the run fails below when any was written.
    reports="$PWD/$dir/tsan-reports"  # the extension writes here too (extension/tsan_options.cpp)
    rm -rf "$reports"
    mkdir -p "$reports"
    export TSAN_OPTIONS="halt_on_error=0 second_deadlock_stack=1 log_path=$reports/report suppressions=$PWD/.ci/tsan.supp"
    ;;
  "") ;;
  *)
    echo "usage: scripts/test.sh [--sanitize|--thread]" >&2
    exit 2
    ;;
esac
cmake -S . -B "$dir" "${flags[@]}" >/dev/null
cmake --build "$dir" -j"$jobs"
status=0
ctest --test-dir "$dir" --output-on-failure -j"$jobs" "${select[@]}" || status=$?
if [ "${1:-}" = "--thread" ] && compgen -G "$reports/report.*" >/dev/null; then
  echo "ThreadSanitizer reports:" >&2
  cat "$reports"/report.* >&2
  status=1
fi
exit $status
