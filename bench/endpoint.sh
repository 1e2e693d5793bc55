#!/usr/bin/env bash
# Measures the invoke endpoint with wrk: requests per second and latency percentiles, with the
# server and wrk pinned to separate cores, in a private network namespace (so nothing else on the
# machine can hold 127.0.0.1:8081). Needs root for the namespace; build first in Release:
#   cmake -S . -B build-release -DCMAKE_BUILD_TYPE=Release -DEXT_TESTS=OFF && cmake --build build-release --target extension
set -euo pipefail
cd "$(dirname "$0")/.."
binary=${1:-build-release/extension}
server_cores=${SERVER_CORES:-2}
wrk_cores=${WRK_CORES:-4,5}
exec unshare -n bash -c "
  ip link set lo up
  taskset -c $server_cores $binary & pid=\$!
  for i in \$(seq 50); do (exec 3<>/dev/tcp/127.0.0.1/8081) 2>/dev/null && break; sleep 0.05; done
  for c in 1 64; do
    t=2; [ \$c -lt 2 ] && t=1
    echo \"== wrk -t\$t -c\$c -d5s\"
    taskset -c $wrk_cores wrk -t\$t -c\$c -d5s --latency -s bench/post.lua http://127.0.0.1:8081/extension/invoke
  done
  echo \"VmRSS after load: \$(grep VmRSS /proc/\$pid/status)\"
  kill \$pid
"
