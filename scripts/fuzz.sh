#!/usr/bin/env bash
# The engine's libFuzzer targets. Each is declared beside
# its package with lunvo_fuzz_target (cmake/Lunvo.cmake) and built in the clang AddressSanitizer
# tree, build-asan/ (scripts/build.sh asan), with the sanitizers of that tree; this script
# builds the targets it runs there (a no-op when the tree is up to date) and runs them.
#
#   scripts/fuzz.sh [seconds] [target...]
#
# Each target runs for `seconds` (default 60, passed as -max_total_time) starting from its seed
# corpus (the fuzz_corpus/<target>/ folder beside its source, never written to); new inputs go
# to build-fuzz/corpus/<target>/ and crashes to build-fuzz/crashes/. The targets are found by
# their seed folders (core/**/, helper/ and app/**/fuzz_corpus/<target>/; default:
# all). Exits non-zero when a target finds a crash.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-60}
shift || true
targets=("$@")
declare -A seeds=()
while IFS= read -r dir; do
  seeds[$(basename "$dir")]=$dir
done < <(find core helper app -path '*/fuzz_corpus/*' -mindepth 1 -type d -prune | sort)
if ((${#targets[@]} == 0)); then mapfile -t targets < <(printf '%s\n' "${!seeds[@]}" | sort); fi

seeds_of() {
  if [ -z "${seeds[$1]:-}" ]; then
    echo "unknown target $1" >&2
    return 1
  fi
  echo "${seeds[$1]}"
}
for t in "${targets[@]}"; do seeds_of "$t" >/dev/null; done

tree=build-asan
if ! grep -qs "^CMAKE_CXX_COMPILER:.*clang" "$tree/CMakeCache.txt"; then
  bash scripts/build.sh asan
fi
cmake --build "$tree" --parallel "$(nproc)" --target "${targets[@]/#/fuzz_}"

# clang's runtime finds llvm-symbolizer under its versioned name only through this variable.
if command -v llvm-symbolizer-16 >/dev/null; then
  export ASAN_SYMBOLIZER_PATH=${ASAN_SYMBOLIZER_PATH:-$(command -v llvm-symbolizer-16)}
fi

out=build-fuzz
mkdir -p "$out/crashes"
# Each target is one process on one core: they run side by side, up to one per core
# (LUNVO_FUZZ_JOBS overrides), and each reports when it ends.
jobs=${LUNVO_FUZZ_JOBS:-$(nproc)}
run_one() {
  local t=$1 bin="$tree/fuzz/fuzz_$1"
  mkdir -p "$out/corpus/$t"
  if ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
      "$bin" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
      -artifact_prefix="$out/crashes/$t-" "$out/corpus/$t" "$(seeds_of "$t")" \
      > "$out/$t.log" 2>&1; then
    echo "== fuzz $t for ${seconds}s: $(grep -E "stat::number_of_executed_units|stat::new_units_added" \
      "$out/$t.log" | tr '\n' ' ')"
    return 0
  fi
  echo "== fuzz $t for ${seconds}s: FAILED (see $out/$t.log and $out/crashes/)"
  tail -40 "$out/$t.log"
  return 1
}
status=0
running=0
reap() {  # waits for one target to end
  wait -n || status=1
  running=$((running - 1))
}
for t in "${targets[@]}"; do
  if ((running >= jobs)); then reap; fi
  run_one "$t" &
  running=$((running + 1))
done
while ((running > 0)); do reap; done
exit $status
