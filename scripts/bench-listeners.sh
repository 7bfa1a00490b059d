#!/usr/bin/env bash
# Local listener benchmark, every ratio in one run: a download from nginx with curl through the
# mixed port (SOCKS5, CONNECT, absolute-form HTTP) vs direct, short SOCKS5 connections per
# second vs dante-server, and the memory per idle proxied connection.
#   scripts/bench-listeners.sh [transfer-MiB] [idle-connection-count] [seconds]   (defaults 1024, 1000, 3)
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build -G Ninja -DLUNVO_BUILD_BENCHMARKS=ON >/dev/null
cmake --build build --parallel 3 --target lunvo_listeners_bench >/dev/null
exec build/core/listener/mixed/lunvo_listeners_bench "${1:-1024}" "${2:-1000}" "${3:-3}"
