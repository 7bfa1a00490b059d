/*
 * Turns configuration text into a DeviceConfig, then turns that into the table that maps addresses
 * to peers. The text is applied line by line to a copy, which replaces the live configuration only
 * after the last line has passed. An AllowedIps table is a snapshot holding peer indexes, so it
 * must be built again whenever the peer list changes. The packet helpers read the address that is
 * then looked up in that table.
 */
#include "transport/wireguard/config.h"

#include <algorithm>
#include <charconv>

namespace lunvo::transport::wireguard {
namespace {

// Takes exactly 64 digits, in either letter case, and gives 32 bytes in text order. For "0b" the
// nibbles are 0 and 11, so the byte is 0 << 4 | 11 = 11.
Result<Key> hexKey(std::string_view v) {
  if (v.size() != 64) return Failf("invalid key length {}", v.size());
  Key k;
  for (std::size_t i = 0; i < 32; ++i) {
    auto nib = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      return -1;
    };
    const int hi = nib(v[2 * i]), lo = nib(v[2 * i + 1]);
    if (hi < 0 || lo < 0) return Fail("invalid hexadecimal key");
    k[i] = uint8_t(hi << 4 | lo);
  }
  return k;
}

template <typename T>
Result<T> number(std::string_view key, std::string_view v) {
  T out{};
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), out);
  // The whole value must be consumed: "12x" stops before the end and fails, an empty value has no
  // digits, and 70000 is out of range for uint16_t.
  if (ec != std::errc() || p != v.data() + v.size()) return Failf("invalid {} value {}", key, v);
  return out;
}

// Sets known to tell the caller whether the key belongs here. An error comes back only with known
// true; an unrecognised key returns success with known false, and the caller rejects it.
Result<> amneziaKey(AmneziaParams& a, std::string_view key, std::string_view v, bool* known) {
  *known = true;
  struct IntKey {
    const char* name;
    int* field;
  } ints[] = {{"jc", &a.jc}, {"jmin", &a.jmin}, {"jmax", &a.jmax}, {"s1", &a.s1},
              {"s2", &a.s2}, {"s3", &a.s3},     {"s4", &a.s4}};
  for (auto& k : ints)
    if (key == k.name) {
      auto n = number<int>(key, v);
      if (!n) return Fail(n.error());
      if (*n < 0) return Failf("invalid {} value {}", key, v);
      *k.field = *n;
      return {};
    }
  if (key == "itime") {
    auto n = number<int64_t>(key, v);
    if (!n) return Fail(n.error());
    a.itime = *n;
    return {};
  }
  if (key.size() == 2 && key[1] >= '1') {
    const std::size_t idx = std::size_t(key[1] - '1');
    if (key[0] == 'h' && idx < 4) return a.h[idx] = std::string(v), Result<>{};
    if (key[0] == 'i' && idx < 5) return a.i[idx] = std::string(v), Result<>{};
    if (key[0] == 'j' && idx < 3) return a.j[idx] = std::string(v), Result<>{};
  }
  *known = false;
  return {};
}

}  // namespace

// The i and j texts and itime do not count here, so a caller that cares about the i texts has to
// test them itself.
bool AmneziaParams::Enabled() const {
  return jc || jmin || jmax || s1 || s2 || s3 || s4 || !h[0].empty() || !h[1].empty() || !h[2].empty() ||
         !h[3].empty();
}

// The pointer goes into the peers vector, so adding or removing a peer can invalidate it.
PeerConfig* DeviceConfig::Find(const Key& public_key) {
  for (auto& p : peers)
    if (p.public_key == public_key) return &p;
  return nullptr;
}

Result<> ApplyConfigText(DeviceConfig& live, std::string_view text) {
  // Every early return below abandons this copy, which is what keeps a half-applied text out of
  // live.
  DeviceConfig cfg = live;
  PeerConfig* peer = nullptr;
  bool skipping = false;    // an update-only section for a peer we do not have
  bool fresh_peer = false;  // the section's peer was added by this text
  std::size_t line_no = 0;
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    // Empty lines are counted too, so the number in an error matches the text as written.
    ++line_no;
    if (line.empty()) continue;
    const std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) return Failf("wireguard config line {}: missing '='", line_no);
    // Only the first '=' splits the line; later ones stay in the value.
    const std::string_view key = line.substr(0, eq), v = line.substr(eq + 1);
    auto bad = [&](const Error& e) { return Fail(e.wrap(fmt::format("wireguard config line {}", line_no))); };
    if (key == "public_key") {
      auto k = hexKey(v);
      if (!k) return bad(k.error());
      // A new section ends the skipping begun by an earlier one. Until then every line is ignored
      // unchecked, apart from the test for '='.
      skipping = false;
      peer = cfg.Find(*k);
      fresh_peer = peer == nullptr;
      if (!peer) {
        cfg.peers.push_back(PeerConfig{});
        peer = &cfg.peers.back();
        peer->public_key = *k;
      }
      continue;
    }
    if (skipping) continue;
    if (peer) {
      if (key == "update_only") {
        if (v != "true") return bad(Error::New("invalid update_only value"));
        if (fresh_peer) {  // nothing to update: drop the section
          // A fresh peer was appended by its own section and is therefore the last element, so
          // pop_back removes the right one. The pointer is cleared because it would dangle.
          cfg.peers.pop_back();
          peer = nullptr;
          skipping = true;
        }
      } else if (key == "endpoint") {
        auto ap = AddrPort::Parse(v);
        if (!ap) return bad(Error::New(fmt::format("invalid endpoint {}", v)));
        peer->endpoint = AddrPort(ap->Addr().Unmap(), ap->Port());
      } else if (key == "preshared_key") {
        auto k = hexKey(v);
        if (!k) return bad(k.error());
        peer->preshared_key = *k;
      } else if (key == "allowed_ip") {
        auto p = Prefix::Parse(v);
        if (!p || !p->IsValid()) return bad(Error::New(fmt::format("invalid allowed_ip {}", v)));
        // Prefixes add to those already present. Masking clears the host bits, so two spellings of
        // one network compare equal when AllowedIps removes duplicates.
        peer->allowed_ips.push_back(p->Masked());
      } else if (key == "replace_allowed_ips") {
        // Order matters: this drops the prefixes listed before it, including those from the same
        // section.
        if (v == "true") peer->allowed_ips.clear();
      } else if (key == "persistent_keepalive_interval") {
        auto n = number<uint16_t>(key, v);
        if (!n) return bad(n.error());
        peer->persistent_keepalive = *n;
      } else if (key == "protocol_version") {
        if (v != "1") return bad(Error::New("invalid protocol_version"));
      } else {
        return bad(Error::New(fmt::format("invalid key {}", key)));
      }
      continue;
    }
    if (key == "private_key") {
      auto k = hexKey(v);
      if (!k) return bad(k.error());
      cfg.private_key = *k;
    } else if (key == "listen_port") {
      auto n = number<uint16_t>(key, v);
      if (!n) return bad(n.error());
      cfg.listen_port = *n;
    } else if (key == "replace_peers") {
      // Reached only ahead of the first peer section, so no peer pointer is live when the list is
      // emptied.
      if (v == "true") cfg.peers.clear();
    } else if (key == "fwmark") {
      // routing marks belong to the bind's dialer
    } else {
      bool known = false;
      if (auto r = amneziaKey(cfg.amnezia, key, v, &known); !r) return bad(r.error());
      if (!known) return bad(Error::New(fmt::format("invalid key {}", key)));
    }
  }
  live = std::move(cfg);
  return {};
}

AllowedIps::AllowedIps(const DeviceConfig& cfg) {
  for (std::size_t i = 0; i < cfg.peers.size(); ++i)
    for (const auto& p : cfg.peers[i].allowed_ips) {
      // A prefix given to two peers belongs to the last one, as a later configuration moves it.
      std::erase_if(entries_, [&](const Entry& e) { return e.prefix == p; });
      entries_.push_back({p, i});
    }
  // With longer prefixes in front, the first match in Lookup is also the most specific: a /32 is
  // tried before a /16, and a /0 comes last.
  std::stable_sort(entries_.begin(), entries_.end(),
                   [](const Entry& a, const Entry& b) { return a.prefix.Bits() > b.prefix.Bits(); });
}

std::optional<std::size_t> AllowedIps::Lookup(const IpAddr& ip) const {
  const IpAddr a = ip.Unmap();
  for (const auto& e : entries_)
    if (e.prefix.Contains(a)) return e.peer;
  return std::nullopt;
}

namespace {
// The version nibble selects the layout, and the size test guarantees a full fixed header before
// slicing. IPv4 keeps the source at byte 12 and the destination at 16; IPv6 keeps them at 8 and
// 24. Empty, short or other packets give an unset address.
IpAddr packetAddr(std::span<const uint8_t> p, bool dst) {
  if (p.empty()) return {};
  if ((p[0] >> 4) == 4 && p.size() >= 20) return IpAddr::FromSlice(p.subspan(dst ? 16 : 12, 4));
  if ((p[0] >> 4) == 6 && p.size() >= 40) return IpAddr::FromSlice(p.subspan(dst ? 24 : 8, 16));
  return {};
}
}  // namespace

IpAddr PacketDestination(std::span<const uint8_t> packet) { return packetAddr(packet, true); }
IpAddr PacketSource(std::span<const uint8_t> packet) { return packetAddr(packet, false); }

}  // namespace lunvo::transport::wireguard
