#!/usr/bin/env bash
# LunvoCore benchmark, every ratio in one run: curl downloading from nginx through the mixed port
# (HTTP CONNECT and SOCKS5) vs direct, with dante-server and tinyproxy for the record; then
# "updateConfig" of a profile with 10,000 proxies and 100,000 rules vs yaml-cpp's load of it.
# Then the transfer with REST controller streams attached, in rounds interleaved with plain ones
# (best of at least 5 each, with the core's CPU seconds per GiB and the load average), and GET
# /proxies with the 10,000 proxies.
#   scripts/bench-core.sh [transfer-MiB] [rounds]   (defaults 1024, 5; rounds alternate)
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build -G Ninja -DLUNVO_BUILD_BENCHMARKS=ON >/dev/null
cmake --build build --parallel 3 --target lunvo_core_bench LunvoCore >/dev/null
exec build/core/cmd/lunvo_core_bench "${1:-1024}" "${2:-5}"
