#!/usr/bin/env bash
# WireGuard outbound benchmark (root; network namespaces made and removed by the script, nothing
# leaves them). One server namespace runs wireguard-go on a kernel TUN with nginx behind it
# (a 1 GiB file on the tunnel address); two client namespaces reach it over veth pairs:
#   ours: the bench program's "wireguard" outbound (our engine and user-space stack) fetches the file;
#   ref:  a second wireguard-go with a kernel TUN is the client, the bench program fetches over a
#         kernel socket through it.
# Rounds alternate the two (LUNVO_BENCH_ROUNDS, default 3); the best round of each counts.
# Client CPU: ours is the bench process; ref is the bench process plus the client wireguard-go.
# Run through scripts/bench.sh wireguard, which builds the program and passes its path first.
#   scripts/bench.sh wireguard [transfer-MiB]   (default 1024)
# LUNVO_BENCH_PERF=<file> records our client's rounds with perf (perf report -i <file>).
set -euo pipefail
umask 077
PROG="$(realpath "$1")"
shift
MIB="${1:-1024}"
ROUNDS="${LUNVO_BENCH_ROUNDS:-3}"
S="lwbs$$"; A="lwba$$"; B="lwbb$$"; D="$(mktemp -d)"
PIDS=()
cleanup() {
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null && wait "$p" 2>/dev/null || true; done
  for n in "$S" "$A" "$B"; do ip netns del "$n" 2>/dev/null || true; done
  rm -rf "$D"
}
trap cleanup EXIT
for n in "$S" "$A" "$B"; do ip netns add "$n"; ip -n "$n" link set lo up; done
ip link add va netns "$A" type veth peer name sa netns "$S"
ip link add vb netns "$B" type veth peer name sb netns "$S"
ip -n "$S" addr add 10.241.1.1/24 dev sa; ip -n "$S" link set sa up
ip -n "$A" addr add 10.241.1.2/24 dev va; ip -n "$A" link set va up
ip -n "$S" addr add 10.241.2.1/24 dev sb; ip -n "$S" link set sb up
ip -n "$B" addr add 10.241.2.2/24 dev vb; ip -n "$B" link set vb up

for k in s a b; do wg genkey >"$D/$k.key"; wg pubkey <"$D/$k.key" >"$D/$k.pub"; done
wgstart() { # namespace interface
  ip netns exec "$1" env WG_PROCESS_FOREGROUND=1 wireguard-go "$2" >"$D/$2.log" 2>&1 &
  PIDS+=($!)
  for _ in $(seq 50); do ip -n "$1" link show "$2" >/dev/null 2>&1 && break; sleep 0.1; done
}
WS="wbs$$"; WB="wbb$$"
wgstart "$S" "$WS"
ip netns exec "$S" wg set "$WS" private-key "$D/s.key" listen-port 51820 \
  peer "$(cat "$D/a.pub")" allowed-ips 10.240.0.2/32 peer "$(cat "$D/b.pub")" allowed-ips 10.240.0.3/32
ip -n "$S" addr add 10.240.0.1/24 dev "$WS"; ip -n "$S" link set "$WS" mtu 1420 up
wgstart "$B" "$WB"
ip netns exec "$B" wg set "$WB" private-key "$D/b.key" peer "$(cat "$D/s.pub")" endpoint 10.241.2.1:51820 \
  allowed-ips 10.240.0.0/24
ip -n "$B" addr add 10.240.0.3/24 dev "$WB"; ip -n "$B" link set "$WB" mtu 1420 up
WB_PID=${PIDS[-1]}

mkdir -p "$D/www"; truncate -s "${MIB}M" "$D/www/blob"
cat >"$D/nginx.conf" <<EOT
daemon off; master_process off; pid $D/nginx.pid; error_log $D/nginx.err;
events { worker_connections 64; }
http { access_log off; sendfile on; client_body_temp_path $D/cb; proxy_temp_path $D/px;
  fastcgi_temp_path $D/fc; uwsgi_temp_path $D/uw; scgi_temp_path $D/sc;
  server { listen 10.240.0.1:80; root $D/www; } }
EOT
ip netns exec "$S" nginx -p "$D" -c "$D/nginx.conf" >"$D/nginx.out" 2>&1 &
PIDS+=($!)
for _ in $(seq 50); do ip netns exec "$S" ss -ltn | grep -q 10.240.0.1:80 && break; sleep 0.1; done
cat >"$D/proxy.yaml" <<EOT
{name: wg-bench, type: wireguard, server: 10.241.1.1, port: 51820, ip: 10.240.0.2, mtu: 1420, udp: true,
 private-key: "$(cat "$D/a.key")", public-key: "$(cat "$D/s.pub")"}
EOT

ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }
HZ=$(getconf CLK_TCK)
field() { sed -n "s/.*$1=\([0-9.]*\).*/\1/p" <<<"$2"; }
run() { # side -> "MiB/s cpu-seconds-per-GiB"
  local out extra=0 t0 t1
  if [ "$1" = ours ]; then
    if [ -n "${LUNVO_BENCH_PERF:-}" ]; then
      out=$(ip netns exec "$A" perf record -q -F 999 -g -o "$LUNVO_BENCH_PERF" "$PROG" ours "$D/proxy.yaml" 10.240.0.1 80 /blob)
    else
      out=$(ip netns exec "$A" "$PROG" ours "$D/proxy.yaml" 10.240.0.1 80 /blob)
    fi
  else
    t0=$(ticks "$WB_PID")
    out=$(ip netns exec "$B" "$PROG" plain 10.240.0.1 80 /blob)
    t1=$(ticks "$WB_PID")
    extra=$(awk -v a="$t0" -v b="$t1" -v hz="$HZ" 'BEGIN { print (b - a) / hz }')
  fi
  local bytes secs cpu
  bytes=$(field bytes "$out"); secs=$(field seconds "$out"); cpu=$(field cpu "$out")
  awk -v n="$bytes" -v want="$MIB" 'BEGIN { if (n < want * 1048576) { print "short transfer: " n > "/dev/stderr"; exit 1 } }'
  awk -v n="$bytes" -v s="$secs" -v c="$cpu" -v e="$extra" \
    'BEGIN { printf "%.1f %.2f\n", n / 1048576 / s, (c + e) / (n / 1073741824) }'
}
run ref >/dev/null  # warm-up: handshakes, nginx and the page cache
best_ours="0 0"; best_ref="0 0"
better() { awk -v a="$1" -v b="$2" 'BEGIN { split(a, x, " "); split(b, y, " "); print (x[1] > y[1]) ? a : b }'; }
for round in $(seq "$ROUNDS"); do
  for side in ours ref; do
    got=$(run "$side")
    printf 'round %s %-4s: %s MiB/s, client CPU %s s/GiB\n' "$round" "$side" $got
    if [ "$side" = ours ]; then best_ours=$(better "$got" "$best_ours"); else best_ref=$(better "$got" "$best_ref"); fi
  done
done
printf 'load average: %s\n' "$(cut -d' ' -f1-3 /proc/loadavg)"
set -- $best_ours; o_t=$1; o_c=$2
set -- $best_ref; r_t=$1; r_c=$2
printf 'our WireGuard outbound:     %s MiB/s, client CPU %s s/GiB (best of %s)\n' "$o_t" "$o_c" "$ROUNDS"
printf 'wireguard-go + kernel TUN:  %s MiB/s, client CPU %s s/GiB (best of %s)\n' "$r_t" "$r_c" "$ROUNDS"
printf 'ratio ours/wireguard-go: throughput %s, CPU per GiB %s\n' \
  "$(awk -v a="$o_t" -v b="$r_t" 'BEGIN { printf "%.2f", a / b }')" \
  "$(awk -v a="$o_c" -v b="$r_c" 'BEGIN { printf "%.2f", a / b }')"
