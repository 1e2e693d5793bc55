#!/usr/bin/env bash
# Start-up benchmark: the time from exec of the extension to 127.0.0.1:8081 accepting a
# connection, over RUNS starts, with the test collector down and then up (a platform stand-in
# takes the registration). Prints, for each, the median and the slowest start and the page faults
# and threads at the first connect; then, from one traced start, the system calls, threads and
# interface-list reads the process made before the listener was bound.
#   bench/startup.sh [RUNS] [BINARY]
# BINARY defaults to the Release build's extension (built here when missing).
set -euo pipefail
cd "$(dirname "$0")/.."
# As root, run in a private network namespace, so nothing else on the machine can hold the ports.
if [ "$(id -u)" = 0 ] && [ "${STARTUP_IN_NETNS:-}" != 1 ]; then
  exec unshare -n env STARTUP_IN_NETNS=1 bash -c 'ip link set lo up && exec "$0" "$@"' "$0" "$@"
fi
runs=${1:-30}
build=build-release
cmake -S . -B $build -DCMAKE_BUILD_TYPE=Release -DEXT_TESTS=ON -DEXT_BENCH=ON >/dev/null
cmake --build $build -j8 --target extension test-collector platform-standin startup-time >/dev/null
binary=${2:-$build/extension}
collector=127.0.0.1:11900

work=$(mktemp -d)
pids=()
cleanup() { kill "${pids[@]}" 2>/dev/null || true; wait 2>/dev/null || true; rm -rf "$work"; }
trap cleanup EXIT

$build/tests/tools/platform-standin --port 9002 --every 0 >/dev/null &
pids+=($!)
sleep 0.3
echo "collector down: $($build/bench/startup-time "$binary" "$runs" SW_AGENT_COLLECTOR_BACKEND_SERVICES=$collector)"
$build/tests/collector/test-collector --port 11900 >/dev/null &
pids+=($!)
sleep 0.5
echo "collector up:   $($build/bench/startup-time "$binary" "$runs" SW_AGENT_COLLECTOR_BACKEND_SERVICES=$collector)"

if command -v strace >/dev/null; then
  EXTENSION_API_ADDR=127.0.0.1:9002 SW_AGENT_COLLECTOR_BACKEND_SERVICES=$collector \
    timeout 1 strace -f -o "$work/trace" "$binary" >/dev/null 2>&1 || true
  # Everything up to the listen(2) call of the invoke endpoint; strace splits a call that another
  # thread interrupts into two lines, and only the first of them counts.
  awk '/listen\(/ {exit} !/resumed>/ {calls++} /clone3?\(/ && !/resumed>/ {threads++}
       /RTM_GETLINK/ {reads++}
       END {printf "before the listener binds: %d system calls, %d threads started, %d interface-list reads\n", calls, threads, reads}' \
    "$work/trace"
fi
