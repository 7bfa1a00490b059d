#!/usr/bin/env bash
# TUN inbound benchmark (root; network namespaces made and removed by the script, nothing leaves
# them): a download from nginx in a peer namespace with curl, straight over the veth pair vs
# through the TUN adapter and DIRECT: the "System" stack at adapter MTU 1500 and 9000, each with
# offload (gso) off and on, and the user-space stack ("gVisor", lwIP) at MTU 1500 and 9000, each
# with offload off and on (on: lwIP's segments are joined into large ones on their way out).
# Then the memory an idle TCP flow costs: N connections opened through the adapter to a peer
# that accepts and holds them, the runner's resident memory before and after, per flow, for each
# stack at MTU 9000 (the dispatcher's own share, the same in both, included).
# With direction "up" (or "both"), the transfer also goes the other way: the client sends
# transfer-MiB to a sink in the peer namespace that reads and drops it, timed from the first byte
# to the sink's close after the client's end.
# Run through scripts/bench.sh tun, which builds the runner and passes its path first.
#   scripts/bench.sh tun [transfer-MiB] [rounds] [idle-flows] [down|up|both]   (defaults 1024,
#   3, 1000 and down; best of the rounds)
set -euo pipefail
RUNNER="$(realpath "$1")"
shift
MIB="${1:-1024}"
ROUNDS="${2:-3}"
FLOWS="${3:-1000}"
DIRECTION="${4:-down}"
case "$DIRECTION" in down|up|both) ;; *) echo "direction must be down, up or both" >&2; exit 2 ;; esac
C="lvbc$$"; P="lvbp$$"; D="$(mktemp -d)"
RUNNER_PID=""; NGINX_PID=""; HOLDER_PID=""; OPENER_PID=""; SINK_PID=""
cleanup() {
  [ -n "$SINK_PID" ] && kill "$SINK_PID" 2>/dev/null && wait "$SINK_PID" 2>/dev/null || true
  [ -n "$OPENER_PID" ] && kill "$OPENER_PID" 2>/dev/null && wait "$OPENER_PID" 2>/dev/null || true
  [ -n "$HOLDER_PID" ] && kill "$HOLDER_PID" 2>/dev/null && wait "$HOLDER_PID" 2>/dev/null || true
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
if [ "$DIRECTION" != down ]; then
  ip netns exec "$P" socat -u -b 1048576 TCP-LISTEN:9091,bind=10.78.0.1,reuseaddr,fork OPEN:/dev/null >"$D/sink.out" 2>&1 &
  SINK_PID=$!
  for _ in $(seq 50); do ip netns exec "$P" ss -ltn | grep -q 10.78.0.1:9091 && break; sleep 0.1; done
fi
# Bytes per second of an upload of the blob's size: sent, our end shut, then the sink's close.
send() {
  ip netns exec "$C" timeout 300 python3 -c '
import socket, sys, time
n = int(sys.argv[1]) << 20; buf = bytes(1 << 20); s = socket.create_connection(("10.78.0.1", 9091))
t = time.monotonic(); left = n
while left > 0:
    k = min(left, len(buf)); s.sendall(memoryview(buf)[:k]); left -= k
s.shutdown(socket.SHUT_WR)
while s.recv(65536): pass
print(n / (time.monotonic() - t))' "$MIB"
}
mib() { awk -v v="$1" 'BEGIN { printf "%.1f", v / 1048576 }'; }
# Each configuration: stack, adapter MTU, offload, adapter queues of the system stack (the
# engine's default is the CPUs it may use, at most 4; 1 is the single-queue adapter).
CONFIGS=("system 1500 off 4" "system 1500 gso 1" "system 1500 gso 4" "system 9000 off 4" "system 9000 gso 1"
         "system 9000 gso 4" "gvisor 1500 off 1" "gvisor 1500 gso 1" "gvisor 9000 off 1" "gvisor 9000 gso 1")
declare -A best up
best[direct]=0
up[direct]=0
better() { awk -v a="$1" -v b="$2" 'BEGIN { print (a > b) ? a : b }'; }
# The machine is shared: rounds interleave the direct transfer with every configuration, and the
# best of the rounds counts for each.
start_runner() { # stack mtu gso queues
  ip netns exec "$C" env LUNVO_TUN_QUEUES="$4" "$RUNNER" 10.77.0.2:53 "$2" "stack=$1" $3 >"$D/runner.out" 2>&1 &
  RUNNER_PID=$!
  for _ in $(seq 100); do grep -q '^ready\|^error' "$D/runner.out" && break; sleep 0.1; done
  grep -q '^ready' "$D/runner.out" || { cat "$D/runner.out"; exit 1; }
}
for round in $(seq "$ROUNDS"); do
  [ "$DIRECTION" != up ] && best[direct]=$(better "$(fetch)" "${best[direct]}")
  [ "$DIRECTION" != down ] && up[direct]=$(better "$(send)" "${up[direct]}")
  for cfg in "${CONFIGS[@]}"; do
    set -- $cfg
    gso=""
    [ "$3" = gso ] && gso=gso
    start_runner "$1" "$2" "$gso" "$4"
    if [ "$DIRECTION" != up ]; then best[$cfg]=$(better "$(fetch)" "${best[$cfg]:-0}"); fi
    if [ "$DIRECTION" != down ]; then up[$cfg]=$(better "$(send)" "${up[$cfg]:-0}"); fi
    kill "$RUNNER_PID"; wait "$RUNNER_PID" || true; RUNNER_PID=""
  done
done
# Idle flows: a peer that accepts and holds every connection, a client that opens FLOWS of them
# through the adapter and holds them until its input closes.
ulimit -n "$(ulimit -Hn)"  # a descriptor per flow in the runner, the opener and the peer
ip netns exec "$P" python3 -c '
import socket, sys
l = socket.socket(); l.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
l.bind(("10.78.0.1", 9090)); l.listen(4096); print("listening", flush=True); held = []
while True: held.append(l.accept()[0])' >"$D/holder.out" 2>&1 &
HOLDER_PID=$!
for _ in $(seq 50); do grep -q listening "$D/holder.out" && break; sleep 0.1; done
rss() { awk '/^VmRSS:/ { print $2 }' "/proc/$1/status"; }
declare -A idle
for stack in system gvisor; do
  start_runner "$stack" 9000 "" 1
  before=$(rss "$RUNNER_PID")
  mkfifo "$D/hold"
  ip netns exec "$C" python3 -c '
import socket, sys
held = [socket.create_connection(("10.78.0.1", 9090)) for _ in range(int(sys.argv[1]))]
print("open", flush=True); sys.stdin.read()' "$FLOWS" <"$D/hold" >"$D/opener.out" 2>&1 &
  OPENER_PID=$!
  exec 9>"$D/hold"
  for _ in $(seq 600); do
    grep -q '^open' "$D/opener.out" && [ "$(grep -c '^\[track\] tcp' "$D/runner.out")" -ge "$FLOWS" ] && break
    sleep 0.1
  done
  grep -q '^open' "$D/opener.out" || { cat "$D/opener.out"; exit 1; }
  # A flow is logged when the tunnel takes it, before its dial and its relay: the memory counts
  # once the peer holds every flow and the runner's resident size has stopped growing.
  for _ in $(seq 600); do
    [ "$(ip netns exec "$P" ss -Htn state established '( sport = :9090 )' | wc -l)" -ge "$FLOWS" ] && break
    sleep 0.1
  done
  prev=0; after=$(rss "$RUNNER_PID")
  for _ in $(seq 100); do
    [ "$after" = "$prev" ] && break
    sleep 0.5; prev=$after; after=$(rss "$RUNNER_PID")
  done
  idle[$stack]=$(awk -v a="$after" -v b="$before" -v n="$FLOWS" 'BEGIN { printf "%.1f", (a - b) / n }')
  exec 9>&-
  wait "$OPENER_PID" || true; OPENER_PID=""
  rm -f "$D/hold"
  kill "$RUNNER_PID"; wait "$RUNNER_PID" || true; RUNNER_PID=""
done
printf 'load average: %s\n' "$(cut -d' ' -f1-3 /proc/loadavg)"
report() { # label, name of the array of figures
  local -n fig="$2"
  printf '%s direct over veth: %s MiB/s (best of %s)\n' "$1" "$(mib "${fig[direct]}")" "$ROUNDS"
  for cfg in "${CONFIGS[@]}"; do
    set -- $cfg
    name=System; goal=0.5
    [ "$1" = gvisor ] && { name=gVisor; goal=0.1; }
    printf '%s TUN %s, MTU %s, offload %s, queues %s: %s MiB/s = %s of direct (goal %s)\n' "$label" "$name" "$2" "$3" "$4" \
      "$(mib "${fig[$cfg]}")" "$(awk -v t="${fig[$cfg]}" -v d="${fig[direct]}" 'BEGIN { printf "%.2f", t / d }')" "$goal"
  done
}
label=download; [ "$DIRECTION" != up ] && report download best
label=upload; [ "$DIRECTION" != down ] && report upload up
printf 'idle TCP flows (%s, MTU 9000): System %s KiB per flow, gVisor %s KiB per flow (resident memory of the runner)\n' \
  "$FLOWS" "${idle[system]}" "${idle[gvisor]}"
