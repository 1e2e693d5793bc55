#!/usr/bin/env bash
# Builds every fuzz target with clang, libFuzzer, AddressSanitizer and UndefinedBehaviorSanitizer,
# and runs each for SECONDS (default 60), starting from its seed corpus. New inputs collect in
# fuzz/corpus-work/<target>/ (not committed); a crash stops the run with the target's exit status.
#   fuzz/run.sh [SECONDS] [TARGET...]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
shift || true
cmake -S . -B build-fuzz -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DEXT_FUZZ=ON -DEXT_TESTS=OFF >/dev/null
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  # Every target named in fuzz/targets/*.cmake.
  mapfile -t targets < <(sed -n 's/^ext_fuzz_target(\([A-Za-z0-9_]*\).*/\1/p' fuzz/targets/*.cmake)
fi
# Only the fuzz targets and what they link: the rest of the tree is not built with clang.
cmake --build build-fuzz -j"$(nproc)" --target "${targets[@]/%/_fuzzer}" >/dev/null
# Every target runs at once, each on one core.
run_one() {
  local t=$1 work=fuzz/corpus-work/$1 log
  mkdir -p "$work"
  log=$work/last-run.log
  if ! UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 ASAN_OPTIONS=detect_leaks=1 \
       "build-fuzz/fuzz/${t}_fuzzer" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
       -print_final_stats=1 -artifact_prefix="$work/" "$work" "fuzz/corpus/$t" >"$log" 2>&1; then
    echo "$t: FAILED"
    tail -n 40 "$log"
    return 1
  fi
  local execs
  execs=$(grep -Eo 'stat::number_of_executed_units: *[0-9]+' "$log" | grep -Eo '[0-9]+$' || true)
  echo "$t: ok, ${execs:-?} runs in ${seconds}s"
}
pids=()
for t in "${targets[@]}"; do
  run_one "$t" &
  pids+=($!)
done
status=0
for p in "${pids[@]}"; do wait "$p" || status=1; done
exit $status
