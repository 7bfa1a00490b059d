#!/usr/bin/env bash
# Rule matching benchmark: a RULE-SET rule over a 100,000-domain set against the raw
# domain-set lookup it wraps (lookups per second on one core). Goal: the rule keeps at least
# 0.8 of the raw rate.
#
#   bash scripts/bench-rules.sh [benchmark options...]
#
# Builds the benchmark in the plain tree (build/) and runs it; run it on an otherwise idle
# machine.
set -euo pipefail
cd "$(dirname "$0")/.."

cmake -S . -B build -G Ninja -DLUNVO_BUILD_BENCHMARKS=ON >/dev/null
cmake --build build --parallel "$(nproc)" --target lunvo_rules_provider_bench
build/core/rules/provider/lunvo_rules_provider_bench "$@"
