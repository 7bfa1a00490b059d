#!/usr/bin/env bash
# libFuzzer targets of the sniffers and of the binary domain-set reader, built outside the CMake
# tree (which uses g++) with clang++ -fsanitize=fuzzer,address,undefined straight from the
# sources each target needs.
#
#   scripts/fuzz.sh [seconds] [target...]
#
# Each target runs for `seconds` (default 60, passed as -max_total_time) starting from its seed
# corpus (the fuzz_corpus/<target>/ folder beside its source, never written to); new inputs go
# to build-fuzz/corpus/<target>/ and crashes to build-fuzz/crashes/. Targets: http tls quic
# domain_set_bin (default: all). Exits non-zero when a target finds a crash.
#
# clang 16 is used: clang 14 cannot compile libstdc++ 12's std::expected, which every engine
# error path returns. __cpp_concepts is raised by hand because clang 16 implements what
# libstdc++ tests it for but still reports the older value.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-60}
shift || true
targets=("$@")
if ((${#targets[@]} == 0)); then targets=(http tls quic domain_set_bin); fi

CXX=${FUZZ_CXX:-clang++-16}
out=build-fuzz
mkdir -p "$out/crashes"
flags=(-std=c++2b -O1 -g -Wno-macro-redefined -D__cpp_concepts=202002L
       -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined -Icore
       # the main build gets these through its precompiled Asio header
       -include boost/asio/ip/tcp.hpp -include boost/asio/ip/udp.hpp)

base=(core/common/base/error.cpp)
sniffer=(core/component/sniffer/base.cpp core/common/utils/ranges.cpp)

sources_of() {
  case $1 in
    http) echo core/component/sniffer/http_fuzz.cpp core/component/sniffer/http.cpp \
            core/common/base/netip.cpp "${sniffer[@]}" "${base[@]}" ;;
    tls) echo core/component/sniffer/tls_fuzz.cpp core/component/sniffer/tls.cpp \
           "${sniffer[@]}" "${base[@]}" ;;
    quic) echo core/component/sniffer/quic_fuzz.cpp core/component/sniffer/quic_initial.cpp \
            core/component/sniffer/tls.cpp core/common/pool/alloc.cpp "${sniffer[@]}" "${base[@]}" ;;
    domain_set_bin) echo core/component/trie/domain_set_bin_fuzz.cpp core/component/trie/domain.cpp \
                      core/component/trie/domain_set.cpp core/component/trie/domain_set_louds.cpp \
                      core/component/trie/domain_set_bin.cpp \
                      "${base[@]}" ;;
    *) echo "unknown target $1" >&2; return 1 ;;
  esac
}

seeds_of() {
  case $1 in
    domain_set_bin) echo core/component/trie/fuzz_corpus/domain_set_bin ;;
    *) echo "core/component/sniffer/fuzz_corpus/$1" ;;
  esac
}

status=0
for t in "${targets[@]}"; do
  bin="$out/fuzz_$t"
  # shellcheck disable=SC2046
  "$CXX" "${flags[@]}" $(sources_of "$t") -lfmt -lcrypto -o "$bin"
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
