#!/usr/bin/env bash
# Provider benchmark, one run: loading a 10,000-proxy provider file against yaml-cpp's load of
# that file alone (the last line prints the ratio; goal <= 2x), and share-link conversion of a
# 10,000-line subscription body (items_per_second = links per second).
#   scripts/bench-providers.sh [google-benchmark flags...]
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build -G Ninja -DLUNVO_BUILD_BENCHMARKS=ON >/dev/null
cmake --build build --parallel 4 --target lunvo_adapter_provider_bench >/dev/null
exec build/core/adapter/provider/lunvo_adapter_provider_bench "$@"
