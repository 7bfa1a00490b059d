#!/usr/bin/env bash
# Our TLS client against OpenSSL's, in one run: full TLS 1.3 handshakes per second ("chrome"
# identity, X25519) against one `openssl s_server`, and 1 GiB of AES-128-GCM records each way
# over loopback TCP; prints the ratios (ours / OpenSSL's) at the end.
#   scripts/bench-tlsclient.sh [google-benchmark flags]
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build -G Ninja -DLUNVO_BUILD_BENCHMARKS=ON >/dev/null
cmake --build build --parallel 4 --target lunvo_component_tlsclient_bench >/dev/null
exec build/core/component/tlsclient/lunvo_component_tlsclient_bench "$@"
