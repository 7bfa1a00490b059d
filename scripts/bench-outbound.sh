#!/usr/bin/env bash
# Outbound benchmark, in one run (needs root for danted, and ss-server, ss-local, danted, nginx,
# curl): 1 GiB from nginx on loopback through our Shadowsocks client and through ss-local
# against the same ss-server (aes-256-gcm, chacha20-ietf-poly1305), then through our SOCKS5
# outbound and curl's SOCKS5 via the same danted. Counters: MiB_per_s and
# client_cpu_s_per_GiB (ours: this process; ss-local and curl: their own CPU time), also as
# user and system seconds apart. The Shadowsocks pairs alternate over LUNVO_BENCH_ROUNDS rounds
# (default 3); the ratio/* rows compare the best round of each side and give the load average.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build -G Ninja -DLUNVO_BUILD_BENCHMARKS=ON >/dev/null
ninja -C build -j 3 lunvo_adapter_outbound_bench >/dev/null
exec build/core/adapter/outbound/shadowsocks/lunvo_adapter_outbound_bench "$@"
