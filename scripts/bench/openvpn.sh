#!/usr/bin/env bash
# OpenVPN outbound benchmark (root; network namespaces made and removed by the script, nothing
# leaves them). One server namespace runs two openvpn servers on kernel TUNs (TCP on 1194 with
# 10.8.0.0/24, UDP on 1195 with 10.9.0.0/24) and nginx behind them (a file on every address);
# two client namespaces reach it over veth pairs:
#   ours: the bench program's "openvpn" outbound (our session and user-space stack) fetches the file;
#   ref:  openvpn itself with a kernel TUN is the client of the same server, the bench program
#         fetches over a kernel socket through it.
# For each protocol (LUNVO_BENCH_PROTOS, default "tcp udp") rounds alternate the two
# (LUNVO_BENCH_ROUNDS, default 3); the best round of each counts.
# Client CPU: ours is the bench process; ref is the bench process plus the client openvpn.
# Run through scripts/bench.sh openvpn, which builds the program and passes its path first.
#   scripts/bench.sh openvpn [transfer-MiB]   (default 1024)
# LUNVO_BENCH_PERF=<prefix> records our client's rounds with perf (<prefix>.tcp, <prefix>.udp;
# perf report -i <file>).
set -euo pipefail
umask 077
PROG="$(realpath "$1")"
shift
MIB="${1:-1024}"
ROUNDS="${LUNVO_BENCH_ROUNDS:-3}"
PROTOS="${LUNVO_BENCH_PROTOS:-tcp udp}"
S="lobs$$"; A="loba$$"; B="lobb$$"; D="$(mktemp -d)"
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
ip -n "$S" addr add 10.242.1.1/24 dev sa; ip -n "$S" link set sa up
ip -n "$A" addr add 10.242.1.2/24 dev va; ip -n "$A" link set va up
ip -n "$S" addr add 10.242.2.1/24 dev sb; ip -n "$S" link set sb up
ip -n "$B" addr add 10.242.2.2/24 dev vb; ip -n "$B" link set vb up

(
  cd "$D"
  openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=ca -keyout ca.key -out ca.crt \
    -addext basicConstraints=critical,CA:TRUE -addext keyUsage=keyCertSign,cRLSign 2>/dev/null
  printf 'extendedKeyUsage=serverAuth\nkeyUsage=digitalSignature,keyEncipherment\n' >sext
  printf 'extendedKeyUsage=clientAuth\nkeyUsage=digitalSignature\n' >cext
  for k in server:sext client:cext; do
    openssl req -newkey rsa:2048 -nodes -subj "/CN=${k%%:*}" -keyout "${k%%:*}.key" -out "${k%%:*}.csr" 2>/dev/null
    openssl x509 -req -in "${k%%:*}.csr" -CA ca.crt -CAkey ca.key -CAcreateserial -days 2 -extfile "${k#*:}" \
      -out "${k%%:*}.crt" 2>/dev/null
  done
  openvpn --genkey tls-crypt tc.key
)

waitlog() { # file pattern
  for _ in $(seq 150); do grep -q "$2" "$1" 2>/dev/null && return 0; sleep 0.1; done
  echo "no \"$2\" in $1:" >&2; cat "$1" >&2; return 1
}
common="dev tun\ntopology subnet\nca $D/ca.crt\ncert $D/server.crt\nkey $D/server.key\ndh none\ntls-crypt $D/tc.key\ndata-ciphers AES-256-GCM\nkeepalive 10 60\nduplicate-cn\nverb 3\n"
printf "mode server\ntls-server\nproto tcp-server\nport 1194\nserver 10.8.0.0 255.255.255.0\n$common" >"$D/tcp.conf"
printf "mode server\ntls-server\nproto udp\nport 1195\nserver 10.9.0.0 255.255.255.0\n$common" >"$D/udp.conf"
for p in tcp udp; do
  ip netns exec "$S" openvpn --config "$D/$p.conf" >"$D/server-$p.log" 2>&1 &
  PIDS+=($!)
done
for p in tcp udp; do waitlog "$D/server-$p.log" "Initialization Sequence Completed"; done

mkdir -p "$D/www"; truncate -s "${MIB}M" "$D/www/blob"
cat >"$D/nginx.conf" <<EOT
daemon off; master_process off; pid $D/nginx.pid; error_log $D/nginx.err;
events { worker_connections 64; }
http { access_log off; sendfile on; client_body_temp_path $D/cb; proxy_temp_path $D/px;
  fastcgi_temp_path $D/fc; uwsgi_temp_path $D/uw; scgi_temp_path $D/sc;
  server { listen 80; root $D/www; } }
EOT
ip netns exec "$S" nginx -p "$D" -c "$D/nginx.conf" >"$D/nginx.out" 2>&1 &
PIDS+=($!)
for _ in $(seq 50); do ip netns exec "$S" ss -ltn | grep -q 0.0.0.0:80 && break; sleep 0.1; done
for p in tcp udp; do
  port=1194; [ "$p" = udp ] && port=1195
  python3 - "$D" "$p" "$port" >"$D/proxy-$p.yaml" <<'EOT'
import json, sys
d, proto, port = sys.argv[1], sys.argv[2], int(sys.argv[3])
read = lambda n: open(f"{d}/{n}").read()
print(json.dumps({"name": "ovpn-bench", "type": "openvpn", "server": "10.242.1.1", "port": port, "proto": proto,
                  "cipher": "AES-256-GCM", "ca": read("ca.crt"), "cert": read("client.crt"),
                  "key": read("client.key"), "tls-crypt": read("tc.key"), "udp": True}))
EOT
done

ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }
HZ=$(getconf CLK_TCK)
field() { sed -n "s/.*$1=\([0-9.]*\).*/\1/p" <<<"$2"; }
run() { # side proto -> "MiB/s cpu-seconds-per-GiB"
  local out extra=0 t0 t1 ip=10.8.0.1
  [ "$2" = udp ] && ip=10.9.0.1
  if [ "$1" = ours ]; then
    if [ -n "${LUNVO_BENCH_PERF:-}" ]; then
      out=$(ip netns exec "$A" perf record -q -e cpu-clock -F 999 -g -o "$LUNVO_BENCH_PERF.$2" "$PROG" ours "$D/proxy-$2.yaml" "$ip" 80 /blob)
    else
      out=$(ip netns exec "$A" "$PROG" ours "$D/proxy-$2.yaml" "$ip" 80 /blob)
    fi
  else
    t0=$(ticks "$REF_PID")
    out=$(ip netns exec "$B" "$PROG" plain "$ip" 80 /blob)
    t1=$(ticks "$REF_PID")
    extra=$(awk -v a="$t0" -v b="$t1" -v hz="$HZ" 'BEGIN { print (b - a) / hz }')
  fi
  local bytes secs cpu
  bytes=$(field bytes "$out"); secs=$(field seconds "$out"); cpu=$(field cpu "$out")
  awk -v n="$bytes" -v want="$MIB" 'BEGIN { if (n < want * 1048576) { print "short transfer: " n > "/dev/stderr"; exit 1 } }' || return 1
  awk -v n="$bytes" -v s="$secs" -v c="$cpu" -v e="$extra" \
    'BEGIN { printf "%.1f %.2f\n", n / 1048576 / s, (c + e) / (n / 1073741824) }'
}
better() { awk -v a="$1" -v b="$2" 'BEGIN { split(a, x, " "); split(b, y, " "); print (x[1] > y[1]) ? a : b }'; }
summary=()
for proto in $PROTOS; do
  port=1194; rproto=tcp-client
  [ "$proto" = udp ] && { port=1195; rproto=udp; }
  : >"$D/client-$proto.log"
  ip netns exec "$B" openvpn --client --dev tun --proto "$rproto" --remote 10.242.2.1 "$port" \
    --ca "$D/ca.crt" --cert "$D/client.crt" --key "$D/client.key" --tls-crypt "$D/tc.key" --data-ciphers AES-256-GCM \
    --nobind --verb 3 >"$D/client-$proto.log" 2>&1 &
  REF_PID=$!
  PIDS+=("$REF_PID")
  waitlog "$D/client-$proto.log" "Initialization Sequence Completed"
  run ref "$proto" >/dev/null  # warm-up: nginx and the page cache
  best_ours="0 0"; best_ref="0 0"
  for round in $(seq "$ROUNDS"); do
    for side in ours ref; do
      got=$(run "$side" "$proto")
      printf '%s round %s %-4s: %s MiB/s, client CPU %s s/GiB\n' "$proto" "$round" "$side" $got
      if [ "$side" = ours ]; then best_ours=$(better "$got" "$best_ours"); else best_ref=$(better "$got" "$best_ref"); fi
    done
  done
  kill "$REF_PID"; wait "$REF_PID" 2>/dev/null || true
  set -- $best_ours; o_t=$1; o_c=$2
  set -- $best_ref; r_t=$1; r_c=$2
  summary+=("$(printf '%s our OpenVPN outbound:     %s MiB/s, client CPU %s s/GiB (best of %s)' "$proto" "$o_t" "$o_c" "$ROUNDS")")
  summary+=("$(printf '%s openvpn + kernel TUN:     %s MiB/s, client CPU %s s/GiB (best of %s)' "$proto" "$r_t" "$r_c" "$ROUNDS")")
  summary+=("$(printf '%s ratio ours/openvpn: throughput %s, CPU per GiB %s' "$proto" \
    "$(awk -v a="$o_t" -v b="$r_t" 'BEGIN { printf "%.2f", a / b }')" \
    "$(awk -v a="$o_c" -v b="$r_c" 'BEGIN { printf "%.2f", a / b }')")")
done
printf 'load average: %s\n' "$(cut -d' ' -f1-3 /proc/loadavg)"
printf '%s\n' "${summary[@]}"
