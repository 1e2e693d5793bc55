#!/usr/bin/env bash
# Load benchmark of the invoke endpoint, with nginx as the reference production HTTP server.
#
# Builds in Release, starts the extension with a platform stand-in and the gRPC test collector as
# a sink, and runs wrk on loopback with a small JSON POST at 1, 16, 64 and 256 keep-alive
# connections; then nginx answering the same request with the same 29-byte body, on the same
# cores. The server and the load generator are pinned to separate cores. Each figure is the
# median of REPEAT runs of DURATION seconds. Per row: requests/s, p50, p99, the server's CPU time,
# system calls and futex calls per answered request (perf, over the load window), and for the
# extension the segments the collector received and those the agent lost (with their lines).
# One more row set has the extension's stdout going to a pipe that a reader drains. Also: resident memory idle and after the load, the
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

# One wrk run with the server's counters over the load window; prints
# "rps p50_ms p99_ms requests cpu_us_per_request syscalls_per_request futex_per_request".
# $3: the server's process ids, comma-separated (every thread of each is counted).
run_wrk() {
  local url=$1 conns=$2 pids=$3 threads=$load_threads out
  [ "$threads" -le "$conns" ] || threads=$conns
  perf stat -x, -e task-clock,raw_syscalls:sys_enter,syscalls:sys_enter_futex -p "$pids" \
    -o "$work/perf" -- sleep "$duration" 2>/dev/null &
  local perf_pid=$!
  out=$(taskset -c "$load_cpus" wrk -t"$threads" -c"$conns" -d"${duration}s" --latency \
        -s bench/post.lua "$url")
  wait "$perf_pid" || true
  local rps p50 p99 reqs
  rps=$(awk '/Requests\/sec/ {print $2}' <<<"$out")
  p50=$(to_ms "$(awk '$1=="50%" {print $2}' <<<"$out")")
  p99=$(to_ms "$(awk '$1=="99%" {print $2}' <<<"$out")")
  reqs=$(awk '/requests in/ {print $1}' <<<"$out")
  # perf's CSV: value,unit,event,...; task-clock is in milliseconds.
  awk -F, -v r="$reqs" -v rps="$rps" -v p50="$p50" -v p99="$p99" '
    $3 ~ /task-clock/ {cpu=$1} $3 ~ /raw_syscalls/ {sc=$1} $3 ~ /futex/ {fx=$1}
    END {if (r<1) r=1; printf "%s %s %s %d %.1f %.2f %.2f\n", rps, p50, p99, r, cpu*1000/r, sc/r, fx/r}' \
    "$work/perf"
}

collector_count() { cat "$work/collected" 2>/dev/null || echo 0; }
dropped() { grep -c -E 'reach max send buffer|send segment error' "$work/ext.err" || true; }

start_extension() {  # $1: sample rate; $2: "pipe" to send stdout to a pipe that a reader drains
  local out=/dev/null
  [ "${2:-}" != pipe ] || out="$work/stdout.fifo"
  if [ "$out" != /dev/null ]; then
    rm -f "$out"; mkfifo "$out"; cat "$out" >/dev/null &
    pids+=($!)
  fi
  SW_AGENT_SAMPLE=$1 SW_AGENT_COLLECTOR_BACKEND_SERVICES=127.0.0.1:11900 \
    EXTENSION_API_ADDR=127.0.0.1:9002 taskset -c "$server_cpus" $build/extension >"$out" 2>>"$work/ext.err" &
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

# One table row: the medians of REPEAT runs against one server. $1: label, $2: connections,
# $3: URL, $4: the server's process ids, $5: "segments" to count what the collector received.
row() {
  local label=$1 conns=$2 url=$3 ids=$4 rps=() p50=() p99=() cpu=() sc=() fx=() segs=() lost=()
  for _ in $(seq 1 "$repeat"); do
    local before dropped_before after
    before=$(collector_count); dropped_before=$(dropped)
    read -r r a b n c s f < <(run_wrk "$url" "$conns" "$ids")
    rps+=("$r"); p50+=("$a"); p99+=("$b"); cpu+=("$c"); sc+=("$s"); fx+=("$f")
    if [ "${5:-}" = segments ]; then
      sleep 1  # drain: let the pipeline deliver what is queued
      after=$(collector_count)
      # Every notification is one segment; one the agent loses is a line of its log.
      segs+=($((after - before))); lost+=($(($(dropped) - dropped_before)))
    fi
  done
  m() { printf "%s\n" "$@" | median; }
  printf "%-6s %-10s %10.0f %8s %8s %8s %8s %8s %10s %6s\n" "$conns" "$label" "$(m "${rps[@]}")" \
    "$(m "${p50[@]}")" "$(m "${p99[@]}")" "$(m "${cpu[@]}")" "$(m "${sc[@]}")" "$(m "${fx[@]}")" \
    "$([ ${#segs[@]} -gt 0 ] && m "${segs[@]}" || echo -)" "$([ ${#lost[@]} -gt 0 ] && m "${lost[@]}" || echo -)"
}

nginx_ids=$(cat "$work/nginx/nginx.pid" 2>/dev/null || echo "$nginx_pid")
nginx_ids=$(echo "$nginx_ids" $(cat /proc/"$nginx_ids"/task/*/children 2>/dev/null) | tr ' ' ',' | sed 's/,$//')
printf "\n%-6s %-10s %10s %8s %8s %8s %8s %8s %10s %6s\n" conns server rps p50_ms p99_ms cpu_us sys/req \
  futex/req segments lost
start_extension 1
rss_idle=$(rss_kib "$ext_pid")
for conns in 1 16 64 256; do
  row extension "$conns" http://127.0.0.1:8081/extension/invoke "$ext_pid" segments
  row nginx "$conns" http://127.0.0.1:8082/extension/invoke "$nginx_ids"
done
rss_end=$(rss_kib "$ext_pid")
stop_extension

# The extension's stdout going to a pipe that a reader drains, as a platform collects it.
start_extension 1 pipe
for conns in 64 256; do
  row ext-pipe "$conns" http://127.0.0.1:8081/extension/invoke "$ext_pid" segments
done
stop_extension

# Tracing's cost at 64 connections: sampling rate 1 against 0, in this same run.
traced=(); untraced=()
for _ in $(seq 1 "$repeat"); do
  start_extension 1; read -r rps _ < <(run_wrk http://127.0.0.1:8081/extension/invoke 64 "$ext_pid"); traced+=("$rps"); stop_extension
  start_extension 0; read -r rps _ < <(run_wrk http://127.0.0.1:8081/extension/invoke 64 "$ext_pid"); untraced+=("$rps"); stop_extension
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
