#!/usr/bin/env bash
# Captures real TLS ClientHello bytes from openssl s_client and gnutls-cli: a socat listener on
# loopback (an ephemeral port) saves whatever the client sends first; the client is stopped
# after a few seconds, since nothing ever answers it. Run once; the .bin files are committed
# beside the sniffer tests. Loopback only, bounded in time.
set -euo pipefail
cd "$(dirname "$0")"

pick_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'; }

capture() {  # capture <output file> <client command with PORT in it...>
  local out=$1; shift
  local port; port=$(pick_port)
  timeout 10 socat -u "TCP-LISTEN:${port},bind=127.0.0.1,reuseaddr" "OPEN:${out},creat,trunc" &
  local listener=$!
  sleep 0.3
  local cmd=("${@//PORT/$port}")
  timeout 3 "${cmd[@]}" </dev/null >/dev/null 2>&1 || true
  wait "$listener" || true
  echo "${out}: $(stat -c %s "$out") bytes"
}

capture openssl_example_com.bin openssl s_client -connect 127.0.0.1:PORT -servername example.com
capture openssl_tls12_sni.bin openssl s_client -connect 127.0.0.1:PORT -servername tls12.example.org -tls1_2
capture openssl_no_sni.bin openssl s_client -connect 127.0.0.1:PORT -noservername
capture gnutls_example_net.bin gnutls-cli --insecure --port=PORT --sni-hostname=www.example.net 127.0.0.1
