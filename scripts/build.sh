#!/usr/bin/env bash
# Configures and builds one build tree.
#   scripts/build.sh                 release-with-debug-info build in build/
#   scripts/build.sh asan            AddressSanitizer + UndefinedBehaviorSanitizer in build-asan/
#   scripts/build.sh tsan            ThreadSanitizer in build-tsan/
set -euo pipefail
cd "$(dirname "$0")/.."

kind=${1:-plain}
case "$kind" in
  plain) dir=build; extra=() ;;
  asan) dir=build-asan; extra=(-DLUNVO_SANITIZE=address,undefined -DLUNVO_BUILD_BENCHMARKS=OFF) ;;
  tsan) dir=build-tsan; extra=(-DLUNVO_SANITIZE=thread -DLUNVO_BUILD_BENCHMARKS=OFF) ;;
  *) echo "unknown build kind: $kind" >&2; exit 2 ;;
esac

cmake -S . -B "$dir" -G Ninja "${extra[@]}" >/dev/null
cmake --build "$dir" --parallel "$(nproc)"
