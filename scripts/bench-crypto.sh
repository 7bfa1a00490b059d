#!/usr/bin/env bash
# ML-KEM-768 speed on one core: key generation, encapsulation (what a server does with a
# client's X25519MLKEM768 share, key check and matrix expansion included) and decapsulation
# (the client's side). items_per_second is operations per second.
#
#   bash scripts/bench-crypto.sh [benchmark options...]
#
# Builds the benchmark in the plain tree (build/) and runs it; JOBS limits the build's
# parallelism (default: every processor). Run it on an otherwise idle machine.
set -euo pipefail
cd "$(dirname "$0")/.."

cmake -S . -B build -G Ninja -DLUNVO_BUILD_BENCHMARKS=ON >/dev/null
cmake --build build --parallel "${JOBS:-$(nproc)}" --target lunvo_common_crypto_bench
build/core/common/crypto/lunvo_common_crypto_bench "$@"
