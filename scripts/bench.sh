#!/usr/bin/env bash
# Every benchmark of the tree, one row each. Benchmarks are built in a tree of their own
# (build-bench/, LUNVO_BUILD_BENCHMARKS on), never in the trees the tests use.
#   scripts/bench.sh                  lists the benchmarks and what each prints
#   scripts/bench.sh NAME [ARGS...]   builds NAME's program and runs it (ARGS replace its defaults)
# JOBS sets the build's parallelism (default: 4). The figures are directions, not gates: each
# run measures its reference (a peer, a bare relay, a raw library call) in the same run, and
# other work on the machine skews them, so run on an otherwise idle machine.
set -euo pipefail
cd "$(dirname "$0")/.."

# name | build targets | program (under build-bench/) | default arguments | how it runs | what it prints
#   how it runs: "" runs the program with the arguments; "qt" the same with the offscreen Qt
#   platform; "bytes" passes the first argument as LUNVO_BENCH_BYTES; a script path runs that
#   script with the program's path first, then the arguments.
rows=(
  "relay|lunvo_common_net_relay_bench|core/common/net/lunvo_common_net_relay_bench|1000||1 GiB over loopback TCP direct, through the relay spliced and wrapped, and through bare relays; memory per idle relayed connection. [idle-relay-count]"
  "dispatcher|lunvo_tunnel_bench|core/tunnel/lunvo_tunnel_bench|1000 1024||1 GiB through HandleTCPConn to DIRECT with tracking vs direct; short connections per second (road vs direct, find-process always vs off); UDP echo datagrams per second through the NAT road; memory per idle tracked connection. [idle-connection-count] [transfer-MiB]"
  "listeners|lunvo_listeners_bench|core/listener/mixed/lunvo_listeners_bench|1024 1000 3||curl downloading from nginx through the mixed port (SOCKS5, CONNECT, absolute-form HTTP) vs direct; short SOCKS5 connections per second vs dante-server; memory per idle proxied connection. [transfer-MiB] [idle-connection-count] [seconds]"
  "core|lunvo_core_bench LunvoCore|core/cmd/lunvo_core_bench|1024 5||LunvoCore: downloads through the mixed port vs direct, dante-server and tinyproxy; updateConfig of 10,000 proxies and 100,000 rules vs yaml-cpp's load; transfers with controller streams attached; GET /proxies. [transfer-MiB] [rounds]"
  "profile|lunvo_profile_bench LunvoCore|core/cmd/lunvo_profile_bench|3||LunvoCore with 10,000 Shadowsocks proxies and 50,000 DOMAIN-SUFFIX rules: updateConfig vs python3's C YAML parse; resident memory per proxy and per rule; getProxies time, size and lasting memory, repeated calls' CPU, and GET /proxies of the same table. [rounds] [proxies] [rules]"
  "shortconn|lunvo_shortconn_bench LunvoCore|core/cmd/lunvo_shortconn_bench|10 3 normal,busy,pinned||8 clients making short SOCKS5 connections (1 KiB echo each) through LunvoCore's mixed port to DIRECT (request pushes read, log level info) vs v2ray (SOCKS to freedom) and dante-server, alternating: connections per second, the ratios, p50/p99 latency, CPU seconds per 1000 connections, failed accept calls per connection (perf), load average; normal, busy and pinned (taskset -c 0-3). [seconds] [rounds] [modes]"
  "outbound|lunvo_adapter_outbound_bench|core/adapter/outbound/shadowsocks/lunvo_adapter_outbound_bench|||1 GiB from nginx through our Shadowsocks client vs ss-local against one ss-server, and our SOCKS5 outbound vs curl via danted: MiB/s and client CPU seconds per GiB (LUNVO_BENCH_ROUNDS rounds). Root."
  "ssserver|lunvo_listener_sing_shadowsocks_bench|core/listener/sing_shadowsocks/lunvo_listener_sing_shadowsocks_bench|2000||1 GiB from nginx through ss-local to our Shadowsocks server (aes-256-gcm) vs to ss-server, alternating (LUNVO_BENCH_ROUNDS rounds): server CPU seconds per GiB and MiB/s; idle client connections held by each server, resident KiB per connection; the ratios and the load average. Root. [idle-connection-count]"
  "sudoku|lunvo_listener_sudoku_bench|core/listener/sudoku/lunvo_listener_sudoku_bench|||1 GiB from nginx through our Sudoku client to our Sudoku server, plain and inside the HTTP mask (stream), vs our Shadowsocks client to our Shadowsocks server (aes-256-gcm), the order turning every round (LUNVO_BENCH_ROUNDS rounds, default 3): client CPU seconds per GiB and MiB/s, the ratios to Shadowsocks, the load average. Servers run in a child process."
  "anytls|lunvo_listener_anytls_bench|core/listener/anytls/lunvo_listener_anytls_bench|||1 GiB from nginx through our AnyTLS client to our AnyTLS server vs our Trojan client to our Trojan server, both over TLS, the order turning every round (LUNVO_BENCH_ROUNDS rounds, default 3): client CPU seconds per GiB and MiB/s, the ratio to Trojan, the load average. Servers run in a child process."
  "ssh|lunvo_adapter_outbound_ssh_bench LunvoCore|core/adapter/outbound/ssh/lunvo_adapter_outbound_ssh_bench|1024 3 aes128-gcm@openssh.com||curl downloading from nginx through LunvoCore's SSH outbound vs OpenSSH's ssh -N -D, alternately, over one sshd on loopback pinned to one cipher: MiB/s, client and sshd CPU seconds per GiB, the ratios, the load average. Root. [transfer-MiB] [rounds] [cipher]"
  "mux|lunvo_transport_mux_bench|core/transport/mux/lunvo_transport_mux_bench|268435456|bytes|256 MiB over one stream of an smux version-1, an smux version-2, a yamux, a Mux.Cool session (our client into our server) and a Sudoku multiplex session over loopback TCP vs the bare loopback TCP pair, the order turning every round (3 rounds, best time): MiB/s, the ratio to bare TCP, the load average. [bytes]"
  "transport|lunvo_transport_bench|core/transport/vmess/lunvo_transport_bench|1073741824|bytes|Downloads through a v2ray server with our VMess (TCP, WebSocket) and Trojan clients and adapters vs v2ray's own client: client CPU seconds per GiB and throughput. [bytes]"
  "vmessws|lunvo_transport_bench|core/transport/vmess/lunvo_transport_bench|--benchmark_filter=vmess_ws||1 GiB through one v2ray server over WebSocket, our VMess client and v2ray's alternately (LUNVO_BENCH_ROUNDS rounds, default 3): throughput, client and server CPU seconds per GiB (the server's user and system apart), the server's average write and segment size, the share of the server socket's busy time the client's receive window held it back, load average; ratio/vmess_ws compares the sides. [benchmark flags]"
  "vision|lunvo_listener_sing_vless_bench|core/listener/sing_vless/lunvo_listener_sing_vless_bench|1073741824|bytes|1 GiB of an inner TLS 1.3 download from nginx through our VLESS server over TLS, with our client's Vision node and its plain node alternately (LUNVO_BENCH_ROUNDS rounds, default 3; the server in a child process): client CPU seconds per GiB and MiB/s; ratio/vision_vs_plain compares the best rounds, with the load average. [bytes]"
  "hysteria2|lunvo_transport_hysteria2_bench|core/transport/hysteria2/bench/lunvo_transport_hysteria2_bench|1073741824|bytes|1 GiB from nginx through our Hysteria2 outbound to our Hysteria2 server with Brutal at a set rate (LUNVO_BENCH_RATE_MBPS, default 1000) and with BBR vs our TUIC outbound to our TUIC server with BBR, then both Hysteria2 roads with 2 % of the server's datagrams dropped by nftables (root: in a network namespace of the run's own), the order turning every round (LUNVO_BENCH_ROUNDS rounds, default 3; the servers in a child process): client CPU seconds per GiB and MiB/s; ratio/hysteria2_vs_tuic compares the best rounds with TUIC and Brutal with BBR on the lossy path, with the load average. [bytes]"
  "tuic|lunvo_transport_tuic_bench|core/transport/tuic/bench/lunvo_transport_tuic_bench|1073741824|bytes|1 GiB from nginx through our TUIC outbound to our TUIC server (CUBIC, then BBR, on both ends) vs our VLESS outbound to our VLESS server over TLS, the order turning every round (LUNVO_BENCH_ROUNDS rounds, default 3; the servers in a child process): client CPU seconds per GiB and MiB/s; ratio/tuic_vs_vless_tls compares the best rounds, with the load average. [bytes]"
  "trusttunnel|lunvo_adapter_outbound_trusttunnel_bench|core/adapter/outbound/trusttunnel/lunvo_adapter_outbound_trusttunnel_bench|1073741824|bytes|1 GiB from nginx through our TrustTunnel outbound to our TrustTunnel server over HTTP/2 on TLS and over HTTP/3 (skipped, with the reason, when this tree has no HTTP/3 for it) vs our Trojan client to our Trojan server over TLS, the order turning every round (LUNVO_BENCH_ROUNDS rounds, default 3; the servers in a child process): client CPU seconds per GiB and MiB/s, the ratios to Trojan, the load average. [bytes]"
  "tlsclient|lunvo_component_tlsclient_bench|core/component/tlsclient/lunvo_component_tlsclient_bench|||Our TLS client vs OpenSSL's: full TLS 1.3 handshakes per second against openssl s_server, 1 GiB of AES-128-GCM records each way; the ratios. [benchmark flags]"
  "dns|lunvo_dns_server_bench|core/dns/lunvo_dns_server_bench||scripts/bench/dns.sh|dnsperf against our DNS server from its cache vs unbound, and in fake-IP mode: queries per second and the ratio. [threads] [seconds] [rounds]"
  "tun|lunvo_tun_netns_runner|core/listener/tun/lunvo_tun_netns_runner||scripts/bench/tun.sh|curl from nginx in a peer namespace over veth vs through the TUN inbound (system and user-space stacks, MTU 1500/9000, offload off/on): MiB/s and share of direct; resident memory per idle TCP flow of each stack. Root. [transfer-MiB] [rounds] [idle-flows] [down|up|both: the direction of the transfer, default down]"
  "wireguard|lunvo_adapter_outbound_wireguard_bench|core/adapter/outbound/wireguard/lunvo_adapter_outbound_wireguard_bench||scripts/bench/wireguard.sh|1 GiB from nginx behind wireguard-go in a namespace through our WireGuard outbound (our engine and user-space stack) vs wireguard-go with a kernel TUN as the client of the same server, alternating (LUNVO_BENCH_ROUNDS rounds, default 3): MiB/s, client CPU seconds per GiB, the ratios, the load average. Root. [transfer-MiB]"
  "openvpn|lunvo_adapter_outbound_openvpn_bench|core/adapter/outbound/openvpn/lunvo_adapter_outbound_openvpn_bench||scripts/bench/openvpn.sh|1 GiB from nginx behind an openvpn server in a namespace through our OpenVPN outbound (our session and user-space stack) vs openvpn with a kernel TUN as the client of the same server, over TCP and over UDP (LUNVO_BENCH_PROTOS), alternating (LUNVO_BENCH_ROUNDS rounds, default 3): MiB/s, client CPU seconds per GiB, the ratios, the load average. Root. [transfer-MiB]"
  "xsync|lunvo_common_xsync_bench|core/common/xsync/lunvo_common_xsync_bench||scripts/bench/xsync.sh|The concurrent map's ThreadSanitizer race tests, then its throughput vs std::unordered_map under std::shared_mutex (read-mostly and mixed loads): the ratios. [benchmark flags]"
  "domain|lunvo_component_trie_bench|core/component/trie/lunvo_component_trie_bench|||DomainTrie and the succinct DomainSet over 200,000 patterns: build time, bytes per entry, lookups per second on one core. [benchmark flags]"
  "rules|lunvo_rules_provider_bench|core/rules/provider/lunvo_rules_provider_bench|||A RULE-SET rule vs the raw domain-set lookup it wraps; loading a 1,000,000-domain binary rule set vs zstd plus the set read alone. [benchmark flags]"
  "rulesmem|lunvo_rules_provider_memory_bench|core/rules/provider/lunvo_rules_provider_memory_bench|||Peak resident memory of N file providers loading, side by side, an 8 KiB binary rule set that decompresses to just under the 256 MiB cap. [N]"
  "geodata|lunvo_component_geodata_bench|core/component/geodata/lunvo_component_geodata_bench|||GeoSite lookups vs the raw domain set; peak memory of a GeoIP list load vs the standard loader; country lookups vs raw MMDB_lookup_sockaddr. [benchmark flags]"
  "fakeip|lunvo_component_fakeip_bench|core/component/fakeip/lunvo_component_fakeip_bench|||Fake-IP pool lookups (new and known names) with the memory and cache-file stores; cache-file writes from 1, 4 and 16 threads. [benchmark flags]"
  "providers|lunvo_adapter_provider_bench|core/adapter/provider/lunvo_adapter_provider_bench|||Loading a 10,000-proxy provider file vs yaml-cpp's load of it (the ratio); share-link conversion of a 10,000-line subscription. [benchmark flags]"
  "config|lunvo_config_bench|core/config/lunvo_config_bench|||Parsing a profile of 10,000 proxies, 1,000 groups and 100,000 rules vs yaml-cpp's load of the same text. [benchmark flags]"
  "crypto|lunvo_common_crypto_bench|core/common/crypto/lunvo_common_crypto_bench|||ML-KEM-768 key generation, encapsulation and decapsulation per second on one core. [benchmark flags]"
  "controller|lunvo_app_controller_bench|app/lunvo_app_controller_bench|5|qt|The core manager: a burst of 10,000 request and 1,000 delay pushes handled through TarvoManager into the holders vs the protocol client alone decoding the same lines: both rates and the ratio (best of the rounds). [rounds]"
  "soak|LunvoCore|core/cmd/LunvoCore||scripts/bench/soak.sh|One LunvoCore with a listener of every server kind (Shadowsocks AEAD and 2022, VMess plain and gRPC, VLESS over TLS, gRPC and XHTTP, Trojan plain and gRPC, Sudoku, AnyTLS, mieru, TUIC) and the mixed port, attacked for a fixed time by XHTTP holders and uploads, HTTP/2 and gRPC holders, forged QUIC Initials at TUIC and slow connections to every TCP listener, while a second LunvoCore fetches a small file through each listener every second: the attacked core's peak resident memory (the attack stops early past LUNVO_SOAK_CEILING_MB, default 4000), its descriptors at the start, at the peak, after 40 s of settling with the attackers still holding what they opened, and once they close it; the legitimate fetches served per kind before, during and after the attack. [seconds] [initials-per-second] [slow-connections-per-listener]"
  "appstart|Lunvo LunvoCore|app/ui/Lunvo||scripts/bench/appstart.sh|The desktop application under Xvfb, fresh home each start: time from process start to the first drawn frame and resident memory then (median of the rounds; aims 400 ms, 120 MiB). [rounds] [core]"
  "uifps|Lunvo|app/ui/Lunvo||scripts/bench/uifps.sh|The connections screen under Xvfb with the software renderer, 2,000 live connections from the stand-in core refreshed about once a second while the mouse wheel scrolls the list: frames per second, frame time and the gap between frames (median, p99, worst, count over 32 ms; aim: none over 32 ms), then the same with 20 connections as the reference, and the load average. [seconds] [connections]"
  "app|lunvo_app_protocol_bench|app/lunvo_app_protocol_bench|--benchmark_min_time=1|qt|The application's protocol client: request pushes read, decoded and dispatched vs a plain JSON parse of the same lines. [benchmark flags]"
)

field() { # splits a row into f
  local IFS='|'
  # shellcheck disable=SC2206
  f=($1)
}

if [ $# -eq 0 ]; then
  echo "usage: scripts/bench.sh NAME [ARGS...]"
  for row in "${rows[@]}"; do
    field "$row"
    printf '  %-11s %s\n' "${f[0]}" "${f[5]}"
  done
  exit 0
fi

name=$1
shift
for row in "${rows[@]}"; do
  field "$row"
  [ "${f[0]}" = "$name" ] || continue
  read -r -a targets <<<"${f[1]}"
  program="$PWD/build-bench/${f[2]}"
  if [ $# -gt 0 ]; then args=("$@"); else read -r -a args <<<"${f[3]}"; fi
  cmake -S . -B build-bench -G Ninja -DLUNVO_BUILD_BENCHMARKS=ON >/dev/null
  cmake --build build-bench --parallel "${JOBS:-4}" --target "${targets[@]}" >/dev/null
  case "${f[4]}" in
    "") exec "$program" "${args[@]}" ;;
    qt) QT_QPA_PLATFORM=offscreen exec "$program" "${args[@]}" ;;
    bytes) LUNVO_BENCH_BYTES="${args[0]:-1073741824}" exec "$program" ;;
    *) exec bash "${f[4]}" "$program" "${args[@]}" ;;
  esac
done
echo "unknown benchmark: $name (scripts/bench.sh lists them)" >&2
exit 2
