#!/usr/bin/env bash
# The concurrent map's race check and benchmark in one command:
#
#   scripts/bench.sh xsync [benchmark options...]   (builds the benchmark and passes its path first)
#
# 1. builds the ThreadSanitizer tree (build-tsan/) and runs the map's racing tests there
#    (the same tests scripts/test.sh runs through the "tsan" label);
# 2. runs the map benchmark: 16 threads on a read-mostly
#    load (90% Load, 10% Store) and a mixed load (50% Load, 25% Store, 25% LoadOrStore),
#    against std::unordered_map under std::shared_mutex, then prints the throughput ratios.
# Run it on an otherwise idle machine: other builds skew the figures.
set -euo pipefail
bench=$1
shift
cd "$(dirname "$0")/../.."
jobs=$(nproc)

echo "== ThreadSanitizer: the map's racing tests"
cmake -S . -B build-tsan -G Ninja -DLUNVO_SANITIZE=thread -DLUNVO_BUILD_BENCHMARKS=OFF >/dev/null
cmake --build build-tsan --parallel "$jobs" --target lunvo_common_xsync_race_test
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 build-tsan/core/common/xsync/lunvo_common_xsync_race_test

echo "== Benchmark: xsync Map against a locked std::unordered_map"
out=$(mktemp)
trap 'rm -f "$out"' EXIT
"$bench" --benchmark_min_time=2 \
  --benchmark_out="$out" --benchmark_out_format=json "$@"
python3 - "$out" <<'PY'
import json, sys
rates = {}
for b in json.load(open(sys.argv[1]))["benchmarks"]:
    rates[b["name"].split("/")[0]] = b["items_per_second"]
for load in ("ReadMostly", "Mixed"):
    x, l = rates.get("BM_Xsync" + load), rates.get("BM_Locked" + load)
    if x and l:
        print(f"{load}: xsync {x/1e6:.1f} M ops/s, locked {l/1e6:.1f} M ops/s, ratio {x/l:.2f}x")
PY
