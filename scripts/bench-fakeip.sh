#!/usr/bin/env bash
# Fake-IP pool benchmark: lookups of new and known names with the memory store and with the
# cache-file store (cache.db in a temporary folder, every commit synced to disk), and
# cache-file writes from 1, 4 and 16 threads sharing batched transactions.
#
#   bash scripts/bench-fakeip.sh [benchmark options...]
#
# Builds the benchmark in the plain tree (build/) and runs it. The cache-file figures depend
# on the disk's sync latency; run it on an otherwise idle machine.
set -euo pipefail
cd "$(dirname "$0")/.."

cmake -S . -B build -G Ninja -DLUNVO_BUILD_BENCHMARKS=ON >/dev/null
cmake --build build --parallel 4 --target lunvo_component_fakeip_bench
build/core/component/fakeip/lunvo_component_fakeip_bench "$@"
