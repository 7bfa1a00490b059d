#!/usr/bin/env bash
# Rule-set benchmarks, in one run:
# - a RULE-SET rule over a real 100,000-domain provider against the raw domain-set lookup it
#   wraps (lookups per second on one core; BM_RuleSetRule / BM_RawDomainSet). Goal: the rule
#   keeps at least 0.8 of the raw rate.
# - loading a binary rule set of 1,000,000 domains against decompressing the file whole and
#   reading its domain set alone (BM_UrsLoad / BM_ZstdThenDomainSetRead). Goal: at most 1.5x.
#   The file is made with the zstd tool at start-up.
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
