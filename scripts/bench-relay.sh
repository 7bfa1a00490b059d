#!/usr/bin/env bash
# Relay benchmark, in one run: a 1 GiB transfer over direct loopback TCP and the same through
# the relay (reported as a ratio), then the memory per idle relayed connection.
#   scripts/bench-relay.sh [idle-relay-count]     (default 1000)
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build -G Ninja -DLUNVO_BUILD_BENCHMARKS=ON >/dev/null
cmake --build build --parallel 3 --target lunvo_common_net_relay_bench >/dev/null
exec build/core/common/net/lunvo_common_net_relay_bench "${1:-1000}"
