#!/usr/bin/env bash
# Dispatcher benchmark, every ratio in one run: 1 GiB through HandleTCPConn -> DIRECT with
# tracking vs direct loopback, short connections per second (road vs direct, find-process
# "always" vs "off"), UDP echo datagrams per second through the NAT road vs direct, and the
# memory per idle tracked connection.
#   scripts/bench-dispatcher.sh [idle-connection-count] [transfer-MiB]   (defaults 1000, 1024)
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build -G Ninja -DLUNVO_BUILD_BENCHMARKS=ON >/dev/null
cmake --build build --parallel 3 --target lunvo_tunnel_bench >/dev/null
exec build/core/tunnel/lunvo_tunnel_bench "${1:-1000}" "${2:-1024}"
