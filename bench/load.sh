#!/usr/bin/env bash
# Load benchmark of the invoke endpoint, with nginx as the reference production HTTP server.
#
# Builds in Release, starts the extension with a platform stand-in and the gRPC test collector as
# a sink, and runs wrk on loopback with a small JSON POST at 1, 16, 64 and 256 keep-alive
# connections; then nginx answering the same request with the same 29-byte body, on the same
# cores. The server and the load generator are pinned to separate cores. Each figure is the
# median of REPEAT runs of DURATION seconds. Also: resident memory idle and after the load, the
# time from exec to the port accepting (collector down), and tracing's cost (rate 1 against 0).
#   bench/load.sh [DURATION] [REPEAT]
set -euo pipefail
cd "$(dirname "$0")/.."
# As root, run in a private network namespace, so nothing else on the machine can hold the ports.
if [ "$(id -u)" = 0 ] && [ "${LOAD_IN_NETNS:-}" != 1 ]; then
  exec unshare -n env LOAD_IN_NETNS=1 bash -c 'ip link set lo up && exec "$0" "$@"' "$0" "$@"
fi
duration=${1:-5}
repeat=${2:-3}
cores=$(nproc)
server_cores=4
[ "$cores" -ge 8 ] || server_cores=$((cores / 2))
load_first=$server_cores
load_last=$((cores - 1))
[ $((load_last - load_first + 1)) -le 8 ] || load_last=$((load_first + 7))
server_cpus="0-$((server_cores - 1))"
load_cpus="$load_first-$load_last"
load_threads=$((load_last - load_first + 1))

build=build-release
cmake -S . -B $build -DCMAKE_BUILD_TYPE=Release -DEXT_TESTS=ON -DEXT_BENCH=ON >/dev/null
cmake --build $build -j"$cores" --target extension test-collector platform-standin startup-time stream_throughput >/dev/null

work=$(mktemp -d)
pids=()
cleanup() { kill "${pids[@]}" 2>/dev/null || true; wait 2>/dev/null || true; rm -rf "$work"; }
trap cleanup EXIT

median() { sort -g | awk '{a[NR]=$1} END {print (NR%2 ? a[(NR+1)/2] : (a[NR/2]+a[NR/2+1])/2)}'; }
rss_kib() { awk '/VmRSS/ {print $2}' "/proc/$1/status"; }
to_ms() {  # wrk latency ("812.00us", "1.20ms", "2.00s") in milliseconds
  awk -v v="$1" 'BEGIN { n=v; sub(/[a-z]+$/, "", n); u=v; sub(/^[0-9.]+/, "", u);
    if (u=="us") n/=1000; else if (u=="s") n*=1000; printf "%.3f", n }'
}

# One wrk run; prints "rps p50_ms p99_ms requests".
run_wrk() {
  local url=$1 conns=$2 threads=$load_threads out
  [ "$threads" -le "$conns" ] || threads=$conns
  out=$(taskset -c "$load_cpus" wrk -t"$threads" -c"$conns" -d"${duration}s" --latency \
        -s bench/post.lua "$url")
  local rps p50 p99 reqs
  rps=$(awk '/Requests\/sec/ {print $2}' <<<"$out")
  p50=$(to_ms "$(awk '$1=="50%" {print $2}' <<<"$out")")
  p99=$(to_ms "$(awk '$1=="99%" {print $2}' <<<"$out")")
  reqs=$(awk '/requests in/ {print $1}' <<<"$out")
  echo "$rps $p50 $p99 $reqs"
}

collector_count() { cat "$work/collected" 2>/dev/null || echo 0; }
dropped() { grep -c -E 'reach max send buffer|send segment error' "$work/ext.err" || true; }

start_extension() {  # $1: sample rate
  SW_AGENT_SAMPLE=$1 SW_AGENT_COLLECTOR_BACKEND_SERVICES=127.0.0.1:11900 \
    EXTENSION_API_ADDR=127.0.0.1:9002 taskset -c "$server_cpus" $build/extension >/dev/null 2>>"$work/ext.err" &
  ext_pid=$!
  pids+=("$ext_pid")
  for _ in $(seq 1 500); do (exec 3<>/dev/tcp/127.0.0.1/8081) 2>/dev/null && return 0; sleep 0.01; done
  echo "the extension did not start" >&2
  exit 1
}

stop_extension() { kill "$ext_pid" 2>/dev/null || true; wait "$ext_pid" 2>/dev/null || true; }

echo "cores: server $server_cpus, wrk $load_cpus ($load_threads threads); ${duration}s runs, median of $repeat"

$build/tests/tools/platform-standin --port 9002 --every 0 >/dev/null &
pids+=($!)
sleep 0.3
# Start-up time with the collector down (nothing listens on its port yet).
startup=$($build/bench/startup-time $build/extension 20 SW_AGENT_COLLECTOR_BACKEND_SERVICES=127.0.0.1:11900)
echo "exec to accepting, collector down: $startup"

taskset -c "$load_cpus" $build/tests/collector/test-collector --port 11900 --count-file "$work/collected" >/dev/null &
pids+=($!)
sleep 0.3
startup_up=$($build/bench/startup-time $build/extension 20 SW_AGENT_COLLECTOR_BACKEND_SERVICES=127.0.0.1:11900)
echo "exec to accepting, collector up:   $startup_up"

# nginx reference.
mkdir -p "$work/nginx"
sed -e "s|__DIR__|$work/nginx|g" -e "s|__WORKERS__|$server_cores|" bench/nginx.conf >"$work/nginx/nginx.conf"
taskset -c "$server_cpus" nginx -c "$work/nginx/nginx.conf" -p "$work/nginx" 2>/dev/null &
nginx_pid=$!
pids+=("$nginx_pid")
sleep 0.5

printf "\n%-6s %12s %9s %9s %12s %9s %9s %8s %12s %8s\n" conns ext_rps p50_ms p99_ms nginx_rps p50_ms p99_ms ratio segs_per_s lost
start_extension 1
rss_idle=$(rss_kib "$ext_pid")
for conns in 1 16 64 256; do
  e_rps=(); e_p50=(); e_p99=(); n_rps=(); n_p50=(); n_p99=(); segs=(); lost=()
  for _ in $(seq 1 "$repeat"); do
    before=$(collector_count)
    dropped_before=$(dropped)
    read -r rps p50 p99 reqs < <(run_wrk http://127.0.0.1:8081/extension/invoke "$conns")
    sleep 1  # drain: let the pipeline deliver what is queued
    after=$(collector_count)
    e_rps+=("$rps"); e_p50+=("$p50"); e_p99+=("$p99")
    segs+=("$(awk -v n=$((after - before)) -v d="$duration" 'BEGIN {printf "%.0f", n/d}')")
    # Every segment the agent loses is a line of its log: a full queue or a failed write.
    lost+=($(($(dropped) - dropped_before)))
    read -r rps p50 p99 reqs < <(run_wrk http://127.0.0.1:8082/extension/invoke "$conns")
    n_rps+=("$rps"); n_p50+=("$p50"); n_p99+=("$p99")
  done
  er=$(printf "%s\n" "${e_rps[@]}" | median); nr=$(printf "%s\n" "${n_rps[@]}" | median)
  printf "%-6s %12.0f %9s %9s %12.0f %9s %9s %8.2f %12s %8s\n" "$conns" "$er" \
    "$(printf "%s\n" "${e_p50[@]}" | median)" "$(printf "%s\n" "${e_p99[@]}" | median)" "$nr" \
    "$(printf "%s\n" "${n_p50[@]}" | median)" "$(printf "%s\n" "${n_p99[@]}" | median)" \
    "$(awk -v a="$er" -v b="$nr" 'BEGIN {print a/b}')" \
    "$(printf "%s\n" "${segs[@]}" | median)" "$(printf "%s\n" "${lost[@]}" | median)"
done
rss_end=$(rss_kib "$ext_pid")
stop_extension

# Tracing's cost at 64 connections: sampling rate 1 against 0, in this same run.
traced=(); untraced=()
for _ in $(seq 1 "$repeat"); do
  start_extension 1; read -r rps _ < <(run_wrk http://127.0.0.1:8081/extension/invoke 64); traced+=("$rps"); stop_extension
  start_extension 0; read -r rps _ < <(run_wrk http://127.0.0.1:8081/extension/invoke 64); untraced+=("$rps"); stop_extension
done
t=$(printf "%s\n" "${traced[@]}" | median); u=$(printf "%s\n" "${untraced[@]}" | median)
echo
echo "resident memory: idle ${rss_idle} KiB, after the load ${rss_end} KiB"
printf "tracing cost at 64 connections: rate 1 %.0f rps, rate 0 %.0f rps, cost %.1f %%\n" "$t" "$u" \
  "$(awk -v t="$t" -v u="$u" 'BEGIN {print (u-t)/u*100}')"

# The reference sender: the stock gRPC C++ client writing equivalent segments one per write on one
# collect stream, beside our own client's stream, to the same test collector on the same cores.
echo
echo "one collect stream to the test collector (messages per second):"
taskset -c "$server_cpus" $build/bench/stream_throughput 200000 "$repeat"
