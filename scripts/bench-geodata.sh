#!/usr/bin/env bash
# Geodata benchmarks: GeoSite lookups per second per core over a 100,000-entry list (succinct
# and hashed groups against the raw domain set, goal >= 0.8 each), the peak memory one load
# adds on a 50 MB GeoIP list file (memory-conservative against standard loader, goal <= 0.5)
# and country lookups through IPInstance against raw MMDB_lookup_sockaddr (goal >= 0.9).
#
#   bash scripts/bench-geodata.sh [benchmark options...]
#
# Builds the benchmark in the plain tree (build/) with at most 4 jobs and runs it from the
# repository root (it writes its fixtures under /tmp). Run it on an otherwise idle machine.
set -euo pipefail
cd "$(dirname "$0")/.."

cmake -S . -B build -G Ninja -DLUNVO_BUILD_BENCHMARKS=ON >/dev/null
cmake --build build --parallel 4 --target lunvo_component_geodata_bench
build/core/component/geodata/lunvo_component_geodata_bench "$@"
