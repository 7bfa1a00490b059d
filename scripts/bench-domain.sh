#!/usr/bin/env bash
# Domain matching benchmark: DomainTrie and the succinct DomainSet over 200,000 generated
# rule-set patterns (build time, bytes per entry, lookups per second on one core).
#
#   bash scripts/bench-domain.sh [benchmark options...]
#
# Builds the benchmark in the plain tree (build/) and runs it. Goals for the set: at least
# 5 million lookups/s per core and at most 16 bytes per entry. Run it on an otherwise idle
# machine: other builds skew the figures.
set -euo pipefail
cd "$(dirname "$0")/.."

cmake -S . -B build -G Ninja -DLUNVO_BUILD_BENCHMARKS=ON >/dev/null
cmake --build build --parallel "$(nproc)" --target lunvo_component_trie_bench
build/core/component/trie/lunvo_component_trie_bench "$@"
