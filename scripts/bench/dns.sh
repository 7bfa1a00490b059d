#!/usr/bin/env bash
# DNS server benchmark (run through scripts/bench.sh dns, which builds the program and passes
# its path first), in one run: dnsperf (Debian) against our DNS server answering from its
# cache, against unbound answering the same names from its cache with the same number of
# threads and CPUs, and against our server in fake-IP mode. Both servers take their answers
# from one dnsmasq on loopback; every name is asked once before the measured runs.
#   scripts/bench.sh dns [threads] [seconds] [rounds]   (default 4 threads, 10 s per run, 3 rounds)
# The three servers are measured in turn, round after round, and each keeps its best round, so
# a burst of other work on the machine does not decide the ratio. Prints queries per second
# for each and our cache rate as a share of unbound's.
set -euo pipefail
bench=$1
shift
threads=${1:-4}
seconds=${2:-10}
rounds=${3:-3}

work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

cpus="0-$((threads - 1))"
up=25353 ours=25354 theirs=25355 fake=25356
dnsmasq --keep-in-foreground --no-resolv --no-hosts --conf-file=/dev/null --bind-interfaces \
  --listen-address=127.0.0.1 --user=root --pid-file= --local-ttl=86400 -p "$up" \
  --address=/bench.example/10.1.2.3 --cache-size=10000 &
pids+=($!)
for i in $(seq 0 999); do echo "n$i.bench.example A"; done > "$work/queries"

cat > "$work/unbound.conf" <<CONF
server:
  interface: 127.0.0.1@$theirs
  num-threads: $threads
  do-daemonize: no
  chroot: ""
  username: ""
  directory: "$work"
  pidfile: ""
  use-syslog: no
  logfile: ""
  verbosity: 0
  do-ip6: no
  do-not-query-localhost: no
  access-control: 127.0.0.0/8 allow
  msg-cache-size: 64m
  rrset-cache-size: 64m
  so-reuseport: yes
forward-zone:
  name: "bench.example."
  forward-addr: 127.0.0.1@$up
remote-control:
  control-enable: no
CONF
taskset -c "$cpus" unbound -d -c "$work/unbound.conf" &
pids+=($!)
taskset -c "$cpus" "$bench" "127.0.0.1:$ours" "127.0.0.1:$up" &
pids+=($!)
taskset -c "$cpus" "$bench" "127.0.0.1:$fake" "127.0.0.1:$up" fake-ip &
pids+=($!)
sleep 1

qps() {  # port seconds
  dnsperf -s 127.0.0.1 -p "$1" -d "$work/queries" -l "$2" -c 64 -T "$threads" -q 1000 2>/dev/null |
    awk '/Queries per second/ {print $4}'
}
for p in $ours $theirs $fake; do qps "$p" 2 >/dev/null; done  # fill every cache
best() { awk -v a="$1" -v b="$2" 'BEGIN { print (a + 0 > b + 0) ? a : b }'; }
ours_qps=0 theirs_qps=0 fake_qps=0
for _ in $(seq "$rounds"); do
  ours_qps=$(best "$ours_qps" "$(qps $ours "$seconds")")
  theirs_qps=$(best "$theirs_qps" "$(qps $theirs "$seconds")")
  fake_qps=$(best "$fake_qps" "$(qps $fake "$seconds")")
done
echo "lunvo (cache)    : $ours_qps queries/s"
echo "unbound (cache)  : $theirs_qps queries/s"
echo "lunvo (fake-ip)  : $fake_qps queries/s"
awk -v a="$ours_qps" -v b="$theirs_qps" 'BEGIN { printf "ratio lunvo/unbound: %.2f (goal >= 0.80)\n", a / b }'
