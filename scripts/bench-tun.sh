#!/usr/bin/env bash
# TUN inbound benchmark (root; network namespaces made and removed by the script, nothing leaves
# them): a download from nginx in a peer namespace with curl, straight over the veth pair vs
# through the TUN adapter ("System" stack) and DIRECT, at adapter MTU 1500 and 9000, each with
# offload (gso) off and on.
#   scripts/bench-tun.sh [transfer-MiB]   (default 1024)
set -euo pipefail
cd "$(dirname "$0")/.."
MIB="${1:-1024}"
cmake -S . -B build -G Ninja >/dev/null
ninja -C build -j 3 lunvo_tun_netns_runner >/dev/null
RUNNER="$PWD/build/core/listener/tun/lunvo_tun_netns_runner"
C="lvbc$$"; P="lvbp$$"; D="$(mktemp -d)"
RUNNER_PID=""; NGINX_PID=""
cleanup() {
  [ -n "$RUNNER_PID" ] && kill "$RUNNER_PID" 2>/dev/null && wait "$RUNNER_PID" 2>/dev/null || true
  [ -n "$NGINX_PID" ] && kill "$NGINX_PID" 2>/dev/null && wait "$NGINX_PID" 2>/dev/null || true
  ip netns del "$C" 2>/dev/null || true
  ip netns del "$P" 2>/dev/null || true
  rm -rf "$D"
}
trap cleanup EXIT
ip netns add "$C"; ip netns add "$P"
ip link add vc netns "$C" type veth peer name vp netns "$P"
ip -n "$C" addr add 10.77.0.1/24 dev vc; ip -n "$C" link set vc up; ip -n "$C" link set lo up
ip -n "$P" addr add 10.77.0.2/24 dev vp; ip -n "$P" link set vp up; ip -n "$P" link set lo up
ip -n "$P" addr add 10.78.0.1/32 dev lo
ip -n "$C" route add default via 10.77.0.2
mkdir -p "$D/www"; truncate -s "${MIB}M" "$D/www/blob"
cat > "$D/nginx.conf" <<EOT
daemon off; master_process off; pid $D/nginx.pid; error_log $D/nginx.err;
events { worker_connections 64; }
http { access_log off; sendfile on; client_body_temp_path $D/cb; proxy_temp_path $D/px;
  fastcgi_temp_path $D/fc; uwsgi_temp_path $D/uw; scgi_temp_path $D/sc;
  server { listen 10.78.0.1:8080; root $D/www; } }
EOT
ip netns exec "$P" nginx -p "$D" -c "$D/nginx.conf" >"$D/nginx.out" 2>&1 &
NGINX_PID=$!
for _ in $(seq 50); do ip netns exec "$P" ss -ltn | grep -q 10.78.0.1:8080 && break; sleep 0.1; done
fetch() {
  ip netns exec "$C" timeout 300 curl -sS -o /dev/null -w '%{speed_download}' http://10.78.0.1:8080/blob
}
fetch >/dev/null  # warm-up: nginx and the page cache
# The direct transfer is measured before and after, and the faster one is the reference.
direct=$(fetch)
mib() { awk -v v="$1" 'BEGIN { printf "%.1f", v / 1048576 }'; }
printf 'direct over veth: %s MiB/s\n' "$(mib "$direct")"
results=()
for run in "1500" "1500 gso" "9000" "9000 gso"; do
  set -- $run
  mtu=$1; gso=${2:-}
  ip netns exec "$C" "$RUNNER" 10.77.0.2:53 "$mtu" $gso >"$D/runner.out" 2>&1 &
  RUNNER_PID=$!
  for _ in $(seq 100); do grep -q '^ready\|^error' "$D/runner.out" && break; sleep 0.1; done
  grep -q '^ready' "$D/runner.out" || { cat "$D/runner.out"; exit 1; }
  tun=$(fetch)
  kill "$RUNNER_PID"; wait "$RUNNER_PID" || true; RUNNER_PID=""
  results+=("$mtu ${gso:-off} $tun")
done
again=$(fetch)
printf 'direct over veth (again): %s MiB/s\n' "$(mib "$again")"
direct=$(awk -v a="$again" -v d="$direct" 'BEGIN { print (a > d) ? a : d }')
for r in "${results[@]}"; do
  set -- $r
  printf 'TUN System, MTU %s, offload %s: %s MiB/s = %s of direct\n' "$1" "$2" "$(mib "$3")" \
    "$(awk -v t="$3" -v d="$direct" 'BEGIN { printf "%.2f", t / d }')"
done
