#!/usr/bin/env bash
# Stream transport benchmark, in one run: a download through a v2ray server on loopback with our
# VMess (aes-128-gcm over TCP and over WebSocket) and Trojan (over TLS) clients and with v2ray's
# own client for each, and once more through the engine's VMess and Trojan outbound adapters
# (rows */adapter); reports client CPU seconds per GiB (also user and system apart) and
# throughput. Ours and v2ray's client alternate over LUNVO_BENCH_ROUNDS rounds (default 3); the
# ratio/* rows compare the best round of each side and give the load average.
#   scripts/bench-transport.sh [bytes]     (default 1073741824)
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build -G Ninja -DLUNVO_BUILD_BENCHMARKS=ON >/dev/null
cmake --build build --parallel 3 --target lunvo_transport_bench >/dev/null
LUNVO_BENCH_BYTES=${1:-1073741824} exec build/core/transport/vmess/lunvo_transport_bench
