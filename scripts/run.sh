#!/usr/bin/env bash
# Installs what is missing, builds, and runs the extension on this machine against two local
# stand-ins: a gRPC test collector on 127.0.0.1:11800 that prints every message it receives, and
# a platform stand-in on 127.0.0.1:9001 that takes the registration and then sends an invoke
# notification every two seconds. Ctrl-C ends all three.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$(nproc)" --target extension test-collector platform-standin
pids=()
trap 'kill "${pids[@]}" 2>/dev/null || true' EXIT INT TERM
./build/tests/collector/test-collector --port 11800 | sed -u 's/^/collector: /' &
pids+=($!)
./build/tests/tools/platform-standin --port 9001 --every 2 &
pids+=($!)
sleep 0.5
EXTENSION_API_ADDR=127.0.0.1:9001 ./build/extension
