#!/usr/bin/env bash
# Configures and builds one build tree.
#   scripts/build.sh                 release-with-debug-info build in build/ (g++; under CI,
#                                    with line tables only)
#   scripts/build.sh asan            AddressSanitizer + UndefinedBehaviorSanitizer in build-asan/,
#                                    compiled with clang 16 so that every change also meets a
#                                    second compiler; the libFuzzer targets are built there too
#   scripts/build.sh tsan            ThreadSanitizer in build-tsan/ (g++): only the test programs
#                                    labelled "tsan", the ones that run there
#   scripts/build.sh tsan all        the whole ThreadSanitizer tree
set -euo pipefail
cd "$(dirname "$0")/.."

kind=${1:-plain}
what=${2:-}
targets=()
cxx=  # empty: CMake's default (g++)
case "$kind" in
  plain) dir=build; extra=(-DLUNVO_BUILD_BENCHMARKS=OFF)  # benchmarks: scripts/bench.sh
         # CI's tree is thrown away after its run: line tables are all a failure report there
         # uses, and they compile and link much faster than full debug information. (Given
         # either way, so a tree once built under CI is not left with line tables only.)
         if [ -n "${CI:-}" ]; then extra+=(-DLUNVO_DEBUG_INFO=lines)
         else extra+=(-DLUNVO_DEBUG_INFO=full); fi ;;
  asan) dir=build-asan; cxx=clang++-16
        extra=(-DCMAKE_C_COMPILER=clang-16 -DCMAKE_CXX_COMPILER=$cxx
               -DLUNVO_SANITIZE=address,undefined -DLUNVO_BUILD_BENCHMARKS=OFF) ;;
  tsan) dir=build-tsan; extra=(-DLUNVO_SANITIZE=thread -DLUNVO_BUILD_BENCHMARKS=OFF)
        if [ "$what" != all ]; then targets=(--target lunvo_tsan_tests); fi ;;
  *) echo "unknown build kind: $kind" >&2; exit 2 ;;
esac

# A tree configured with another compiler (build-asan was a g++ tree before) is configured
# afresh: CMake cannot switch the compiler of an existing cache.
cache="$dir/CMakeCache.txt"
if [ -n "$cxx" ] && [ -f "$cache" ] && ! grep -q "^CMAKE_CXX_COMPILER:.*$cxx\$" "$cache"; then
  rm -rf "$cache" "$dir/CMakeFiles"
fi

cmake -S . -B "$dir" -G Ninja "${extra[@]}" >/dev/null
cmake --build "$dir" --parallel "$(nproc)" "${targets[@]}"
