#!/usr/bin/env bash
# Application protocol client: "request" pushes read, decoded (the record is encoded twice)
# and dispatched to the requests holder, against a plain JSON parse of the same lines.
# The ratio of the two items_per_second figures is the one to watch.
#   scripts/bench-app.sh [extra Google Benchmark flags]
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build -G Ninja -DLUNVO_BUILD_BENCHMARKS=ON >/dev/null
ninja -C build lunvo_app_protocol_bench >/dev/null
QT_QPA_PLATFORM=offscreen exec build/app/lunvo_app_protocol_bench --benchmark_min_time=1 "$@"
