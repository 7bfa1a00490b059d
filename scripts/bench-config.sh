#!/usr/bin/env bash
# Configuration parse benchmark: a generated profile of 10,000 proxies, 1,000 groups, 20 proxy
# providers, 10 rule providers and 100,000 rules, parsed whole (Parse) against yaml-cpp's load
# of the same text alone, in one run.
# Goal: the parse takes at most twice the time of the load.
#
#   bash scripts/bench-config.sh [benchmark options...]
#
# Builds the benchmark in the plain tree (build/) and runs it.
set -euo pipefail
cd "$(dirname "$0")/.."

cmake -S . -B build -G Ninja -DLUNVO_BUILD_BENCHMARKS=ON >/dev/null
cmake --build build --parallel 4 --target lunvo_config_bench
build/core/config/lunvo_config_bench "$@"
