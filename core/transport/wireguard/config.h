#pragma once
// The engine's configuration: the WireGuard configuration text ("key=value" lines, keys in
// lowercase hexadecimal) applied onto a device configuration, with the AmneziaWG parameters,
// and the allowed-IPs table that routes outgoing packets and checks incoming sources.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/base/error.h"
#include "common/base/netip.h"
#include "transport/wireguard/noise.h"

namespace lunvo::transport::wireguard {

// AmneziaWG obfuscation: junk packets before a handshake (jc of jmin..jmax random bytes),
// random paddings before each message kind (s1 initiation, s2 response, s3 cookie reply, s4
// transport), message type values (h1..h4, each a number or a "low-high" range) and special
// packets i1..i5 sent before each initiation. j1..j3 and itime are accepted and kept as given
// but never acted on: no public description says what a peer expects of them.
struct AmneziaParams {
  int jc = 0, jmin = 0, jmax = 0;
  int s1 = 0, s2 = 0, s3 = 0, s4 = 0;
  std::string h[4];
  std::string i[5];
  std::string j[3];
  int64_t itime = 0;
  bool Enabled() const;
};

struct PeerConfig {
  Key public_key{};
  Key preshared_key{};
  std::optional<AddrPort> endpoint;
  std::vector<Prefix> allowed_ips;
  int persistent_keepalive = 0;  // seconds, 0 none
};

struct DeviceConfig {
  std::optional<Key> private_key;
  uint16_t listen_port = 0;
  AmneziaParams amnezia;
  std::vector<PeerConfig> peers;
  PeerConfig* Find(const Key& public_key);
};

// Applies a configuration text. A "public_key" line starts a peer section (an existing peer is
// updated, a new one added unless "update_only=true" follows, which then skips the section).
// Unknown keys and bad values fail and leave cfg unchanged.
Result<> ApplyConfigText(DeviceConfig& cfg, std::string_view text);

// Longest-prefix match from an address to a peer (by index into DeviceConfig::peers).
class AllowedIps {
public:
  explicit AllowedIps(const DeviceConfig& cfg);
  std::optional<std::size_t> Lookup(const IpAddr& ip) const;

private:
  struct Entry {
    Prefix prefix;
    std::size_t peer;
  };
  std::vector<Entry> entries_;  // longest prefix first
};

// The destination (outgoing) or source (incoming) address of an IP packet, or unset.
IpAddr PacketDestination(std::span<const uint8_t> packet);
IpAddr PacketSource(std::span<const uint8_t> packet);

}  // namespace lunvo::transport::wireguard
