#!/usr/bin/env bash
# Set-up, build and the whole test suite. What CI runs.
#   scripts/test.sh           set-up, plain build + ctest (g++), then the AddressSanitizer +
#                             UBSan build + ctest (clang 16: the second compiler), the fuzz
#                             targets and the ThreadSanitizer subset (label "tsan", g++)
#   scripts/test.sh quick     set-up, plain build + ctest only
set -euo pipefail
cd "$(dirname "$0")/.."

mode=${1:-full}
jobs=$(nproc)

bash scripts/setup.sh

# A CI machine whose compiler cache is empty gets no hit from it in this run, and its trees are
# thrown away: there ccache only costs time (hashing and storing every object, about 7% of a
# cold compile), so the compilers run without it. A cache that holds anything is used.
if [ -n "${CI:-}" ] && command -v ccache >/dev/null &&
   [ "$(ccache --print-stats 2>/dev/null | awk '$1 == "files_in_cache" { print $2 }')" = 0 ]; then
  export CCACHE_DISABLE=1
fi

start=$SECONDS
stage() { echo "== $* (at $(( (SECONDS - start) / 60 )) min, $(df -h --output=avail . | tail -1 | tr -d ' ') free)"; }
# A CI clone is thrown away after its run: there each tree is removed once no later stage needs
# it, so the run holds one tree at a time on a disk it shares with other work. A developer's
# trees stay.
done_with() { if [ -n "${CI:-}" ]; then rm -rf "$@"; fi; }

# A fresh tree has no record of its tests' times, which ctest --parallel uses to start the long
# ones first: scripts/ctest_order.py writes one (the time-outs of the whole-program tests; for
# the sanitizer trees, the times the previous stage measured for the same tests).
costs=$(mktemp)
trap 'rm -f "$costs"' EXIT
keep_costs() { cp "$1/Testing/Temporary/CTestCostData.txt" "$costs" 2>/dev/null || true; }

stage "plain build and tests"
bash scripts/build.sh plain
python3 scripts/ctest_order.py build
ctest --test-dir build --output-on-failure --parallel "$jobs"

if [ "$mode" = quick ]; then exit 0; fi
keep_costs build
done_with build

stage "AddressSanitizer + UndefinedBehaviorSanitizer build (clang, with the fuzz targets) and tests"
bash scripts/build.sh asan
asan_env=(ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
          LSAN_OPTIONS=suppressions=$PWD/scripts/lsan.supp)
# (Listing the tests runs each program, so it gets the environment the tests get.)
env "${asan_env[@]}" python3 scripts/ctest_order.py build-asan "$costs"
env "${asan_env[@]}" ctest --test-dir build-asan --output-on-failure --parallel "$jobs" --label-exclude 'no-asan|ui'

# ---------------------------------------------------------------------------------------------
# libFuzzer targets (every fuzz_corpus/<target>/ folder), already built in build-asan above:
# each runs about 10 s from its seed corpus; scripts/fuzz.sh documents longer runs.
stage "fuzz targets, 10 s each"
bash scripts/fuzz.sh 10
keep_costs build-asan
done_with build-asan build-fuzz

stage "ThreadSanitizer subset"
bash scripts/build.sh tsan
tsan_env=(TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:suppressions=$PWD/scripts/tsan.supp)
env "${tsan_env[@]}" python3 scripts/ctest_order.py build-tsan "$costs"
env "${tsan_env[@]}" ctest --test-dir build-tsan --output-on-failure --parallel "$jobs" --label-regex 'tsan'
done_with build-tsan
stage "done"
