#!/usr/bin/env bash
# Installs every Debian bookworm package the build and the tests need. Safe to run again.
set -euo pipefail

packages=(
  build-essential g++ cmake ninja-build ccache pkg-config git
  lld   # the linker of every tree (LUNVO_LINKER)
  libboost1.81-dev
  libssl-dev openssl
  nlohmann-json3-dev libyaml-cpp-dev libfmt-dev
  libpcre2-dev libsodium-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  socat ncat gnutls-bin iproute2 procps nginx-light
  nftables   # drops a share of the server's datagrams on the Hysteria2 benchmark's lossy path
  tshark   # reads back the hellos of our TLS client's browser identities
  wireguard-go wireguard-tools   # the WireGuard peer our engine is tested against
  libbrotli-dev zlib1g-dev   # certificate compression in our TLS client
  # the sanitizer tree and its libFuzzer targets: clang 16 compiles libstdc++ 12's std::expected
  clang-16 libclang-rt-16-dev llvm-16   # llvm-16: llvm-symbolizer-16, for readable reports
  # the desktop application (Qt 6.4 Core and Network) and its session-log check
  qt6-base-dev python3 python3-cryptography
  libicu-dev   # pinyin readings (Han-Latin) for sorting names
  libglib2.0-bin gsettings-desktop-schemas   # the GNOME system proxy, written through gsettings
  publicsuffix   # the Public Suffix List the load-balance group reads registrable domains from
  # the cache file, HTTP/2, SSH
  liblmdb-dev libnghttp2-dev libssh-dev
  libzstd-dev   # binary rule sets
  # the TUN inbound: rtnetlink messages; the user-space TCP/IP stack is built from Debian's lwIP
  # source (below), unpacked with dpkg-source
  libmnl-dev dpkg-dev xz-utils
  # protocol peers the tests start on loopback (never as system services)
  dnsmasq unbound dnsdist dnsperf python3-dnslib
  shadowsocks-libev simple-obfs shadowsocks-v2ray-plugin dante-server squid tinyproxy
  openssh-server openssh-client curl util-linux v2ray trojan python3-grpcio
  openvpn   # the OpenVPN server our client is tested against
  coturn   # a STUN server for the Hysteria2 realm client's address discovery
  # the REST controller's stream clients, HTTP/2 client and DNS-over-HTTPS client
  python3-websockets nghttp2-client knot-dnsutils bind9-dnsutils
  # geodata: country and ASN databases, UI archives, list and database fixtures, SNTP peer
  libmaxminddb-dev libarchive-dev python3-protobuf libmaxmind-db-writer-perl chrony
  zstd   # binary rule-set fixtures and benchmark files
  linux-perf   # benchmarks: syscall counts of the engines (failed accepts per connection)
  golang-go golang-github-xtaci-smux-dev   # tests only: the smux reference peer the multiplexing client is proved against
  kcptun libsnappy-dev   # KCP peer for the Shadowsocks kcptun plug-in; its snappy compression
  # the QUIC layer (ngtcp2 with its GnuTLS crypto back-end) and HTTP/3
  libngtcp2-dev libngtcp2-crypto-gnutls-dev libgnutls28-dev libnghttp3-dev
  # QUIC peers of the tests only: ngtcp2's example server and client, and a quic-go echo peer
  # built offline by the test with Debian's Go
  ngtcp2-server ngtcp2-client golang-go golang-github-lucas-clemente-quic-go-dev
  # the desktop application's window: Qt Quick with the Material style, the tray (Widgets), global
  # hot keys through XCB key grabs; screens are checked under Xvfb with an XEmbed tray and fonts
  qt6-declarative-dev qt6-declarative-dev-tools qml6-module-qtquick qml6-module-qtquick-controls
  qml6-module-qtquick-layouts qml6-module-qtquick-window qml6-module-qtquick-templates
  qml6-module-qtqml-workerscript qml6-module-qtquick-dialogs qml6-module-qttest
  qml6-module-qtqml-models qml6-module-qtquick-shapes qt6-svg-dev qml6-module-qt-labs-platform
  # the live-chat page: the hosted chat page in Qt WebEngine, its script handlers over QWebChannel
  qt6-webengine-dev qml6-module-qtwebengine qt6-webchannel-dev qml6-module-qtwebchannel
  libgl-dev libegl-dev libxkbcommon-dev libxcb1-dev libxcb-keysyms1-dev
  xvfb xauth trayer xdotool x11-utils fonts-noto-cjk fonts-noto-color-emoji
  # the account session token in the desktop's secret store; tests run a throw-away keyring
  libsecret-1-dev gnome-keyring dbus-x11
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
  # The protocol peers are daemons: the tests start their own copies, so the packages must not
  # start system services (which would hold ports and run as root) while they install.
  policy=/usr/sbin/policy-rc.d
  own_policy=""
  if [ ! -e "$policy" ]; then
    printf '#!/bin/sh\nexit 101\n' | $SUDO tee "$policy" >/dev/null
    $SUDO chmod 755 "$policy"
    own_policy=1
  fi
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
  if [ -n "$own_policy" ]; then $SUDO rm -f "$policy"; fi
fi

# lwIP's source: the tree builds its own lwIP from Debian bookworm's source package, with options
# of its own (core/component/lwip/options/lwipopts.h). Fetched from deb.debian.org only and
# checked against the sums pinned here; dpkg-source checks the tarballs against the .dsc and
# applies Debian's patches. Unpacked once into third_party/lwip (not tracked).
repo="$(cd "$(dirname "$0")/.." && pwd)"
lwip_dir="$repo/third_party/lwip"
lwip_pool="https://deb.debian.org/debian/pool/main/l/lwip"
lwip_dsc="lwip_2.1.3+dfsg1-2.dsc"
lwip_sums="8d8f944db8e6d542fc2d6f01559078fb1b5dda71651c67ee5fa3571ed1342c50  lwip_2.1.3+dfsg1-2.dsc
0a8276d09fc4e97bbba2f953d74af2388fc2195ea156be9d7589e297a68fde24  lwip_2.1.3+dfsg1.orig.tar.xz
c5a48413d362cc757032cdd58f528f75eb64ee781ca46ca24f010b49b0e62a90  lwip_2.1.3+dfsg1-2.debian.tar.xz"
if [ "$(cat "$lwip_dir/.source" 2>/dev/null)" != "$lwip_dsc" ]; then
  fetch="$(mktemp -d)"
  trap 'rm -rf "$fetch"' EXIT
  while read -r _ f; do
    curl -fsSL --retry 3 -o "$fetch/$f" "$lwip_pool/$f"
  done <<<"$lwip_sums"
  (cd "$fetch" && sha256sum --check --quiet --strict <<<"$lwip_sums")
  rm -rf "$lwip_dir"
  mkdir -p "$(dirname "$lwip_dir")"
  # (The signature cannot be checked without Debian's developer keyring; the pinned sums stand
  # in for it.)
  dpkg-source -x "$fetch/$lwip_dsc" "$lwip_dir" >"$fetch/unpack.log" 2>&1 || { cat "$fetch/unpack.log"; exit 1; }
  printf '%s\n' "$lwip_dsc" >"$lwip_dir/.source"
fi
