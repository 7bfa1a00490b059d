#!/usr/bin/env bash
# libFuzzer targets of the sniffers and of the binary domain-set reader. Each is declared beside
# its package with lunvo_fuzz_target (cmake/Lunvo.cmake) and built in the clang AddressSanitizer
# tree, build-asan/ (scripts/build.sh asan), with the sanitizers of that tree; this script
# builds the targets it runs there (a no-op when the tree is up to date) and runs them.
#
#   scripts/fuzz.sh [seconds] [target...]
#
# Each target runs for `seconds` (default 60, passed as -max_total_time) starting from its seed
# corpus (the fuzz_corpus/<target>/ folder beside its source, never written to); new inputs go
# to build-fuzz/corpus/<target>/ and crashes to build-fuzz/crashes/. Targets: http tls quic
# domain_set_bin dns_msg (default: all). Exits non-zero when a target finds a crash.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-60}
shift || true
targets=("$@")
if ((${#targets[@]} == 0)); then targets=(http tls quic domain_set_bin dns_msg); fi

seeds_of() {
  case $1 in
    http | tls | quic) echo core/component/sniffer/fuzz_corpus/$1 ;;
    domain_set_bin) echo core/component/trie/fuzz_corpus/domain_set_bin ;;
    dns_msg) echo core/dns/msg/fuzz_corpus/dns_msg ;;
    *) echo "unknown target $1" >&2; return 1 ;;
  esac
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
status=0
for t in "${targets[@]}"; do
  bin="$tree/fuzz/fuzz_$t"
  mkdir -p "$out/corpus/$t"
  echo "== fuzz $t for ${seconds}s"
  if ! ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
      "$bin" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
      -artifact_prefix="$out/crashes/$t-" "$out/corpus/$t" "$(seeds_of "$t")" \
      > "$out/$t.log" 2>&1; then
    echo "fuzz $t: FAILED (see $out/$t.log and $out/crashes/)"
    tail -40 "$out/$t.log"
    status=1
  else
    grep -E "stat::number_of_executed_units|stat::new_units_added" "$out/$t.log" | tr '\n' ' '
    echo
  fi
done
exit $status
