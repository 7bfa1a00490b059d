#!/usr/bin/env bash
# Installs every Debian bookworm package the build and the tests need. Safe to run again.
set -euo pipefail

packages=(
  build-essential g++ cmake ninja-build ccache pkg-config git
  libboost1.81-dev
  libssl-dev openssl
  nlohmann-json3-dev libyaml-cpp-dev libfmt-dev
  libpcre2-dev libsodium-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  socat ncat gnutls-bin iproute2 procps nginx-light
  # the sanitizer tree and its libFuzzer targets: clang 16 compiles libstdc++ 12's std::expected
  clang-16 libclang-rt-16-dev llvm-16   # llvm-16: llvm-symbolizer-16, for readable reports
  # the desktop application (Qt 6.4 Core and Network) and its session-log check
  qt6-base-dev python3 python3-cryptography
  # DNS: HTTP/2 for DNS over HTTPS, the test peers (dnsmasq, unbound, dnsdist, a python3-dnslib
  # client and fault injector) and the dnsperf benchmark
  libnghttp2-dev dnsmasq unbound dnsdist dnsperf python3-dnslib
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
