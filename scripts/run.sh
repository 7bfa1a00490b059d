#!/usr/bin/env bash
# Set-up, build, then start what exists of the system. Until the core's entry point exists this
# builds everything and runs the test suite of the engine packages as the proof that it works.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build.sh plain
ctest --test-dir build --parallel "$(nproc)"
