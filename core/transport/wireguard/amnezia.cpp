/*
 * Turns WireGuard messages into AmneziaWG datagrams and back. Make parses and checks the
 * parameters once, and the other methods work from the ranges and paddings it stored. On the way
 * out Prelude gives the datagrams to send first, SetHeader overwrites the type field and Pad puts
 * random bytes in front; on the way in Unwrap tries each kind's size and header range in turn.
 * Only Prelude changes the object, through the counter that the c tag writes.
 */
#include "transport/wireguard/amnezia.h"

#include <charconv>
#include <chrono>
#include <cstring>

#include <sodium.h>

#include "transport/wireguard/noise.h"

namespace lunvo::transport::wireguard {
namespace {

// The whole text must be decimal digits that fit 32 bits. from_chars stops at the first other
// character, so the end check is what refuses "12x"; empty text fails as well.
Result<uint32_t> parseU32(std::string_view s) {
  uint32_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return Failf("invalid number {}", s);
  return v;
}

void put32be(std::vector<uint8_t>& out, uint32_t v) {
  for (int i = 3; i >= 0; --i) out.push_back(uint8_t(v >> (8 * i)));
}

// Both ends are included: 2222 and 2300 draw from 79 values.
uint32_t pick(uint32_t low, uint32_t high) {
  return low == high ? low : low + randombytes_uniform(high - low + 1);
}

// Sizes without padding, in message type order, so index 0 is type 1. The last is a minimum: a
// transport message with an empty payload is just header and tag.
constexpr std::size_t kSizes[4] = {kInitiationSize, kResponseSize, kCookieReplySize, kTransportHeaderSize + kTagSize};

}  // namespace

// Consumes the tags from left to right, each appending its bytes. Anything between two tags, even
// a space, is an error.
Result<std::vector<uint8_t>> BuildSpecialPacket(std::string_view tags, uint32_t counter) {
  std::vector<uint8_t> out;
  while (!tags.empty()) {
    if (tags[0] != '<') return Failf("invalid special packet {}", tags);
    const std::size_t end = tags.find('>');
    if (end == std::string_view::npos) return Failf("invalid special packet {}", tags);
    std::string_view tag = tags.substr(1, end - 1);
    tags = tags.substr(end + 1);
    const std::size_t sp = tag.find(' ');
    const std::string_view name = tag.substr(0, sp);
    const std::string_view arg = sp == std::string_view::npos ? std::string_view{} : tag.substr(sp + 1);
    if (name == "b") {
      std::string_view hex = arg;
      if (hex.starts_with("0x") || hex.starts_with("0X")) hex.remove_prefix(2);
      if (hex.size() % 2) return Failf("invalid hex in special packet {}", arg);
      for (std::size_t i = 0; i < hex.size(); i += 2) {
        uint8_t b = 0;
        auto [p, ec] = std::from_chars(hex.data() + i, hex.data() + i + 2, b, 16);
        if (ec != std::errc() || p != hex.data() + i + 2) return Failf("invalid hex in special packet {}", arg);
        out.push_back(b);
      }
    } else if (name == "r" || name == "rc" || name == "rd") {
      auto n = parseU32(arg);
      // The limit holds per tag, not for the packet; a tag without a length already fails in
      // parseU32.
      if (!n || *n > 65535) return Failf("invalid length in special packet {}", arg);
      for (uint32_t i = 0; i < *n; ++i) {
        if (name == "r") out.push_back(uint8_t(randombytes_uniform(256)));
        else if (name == "rd") out.push_back(uint8_t('0' + randombytes_uniform(10)));
        else {
          const uint32_t c = randombytes_uniform(52);
          out.push_back(uint8_t(c < 26 ? 'a' + c : 'A' + c - 26));
        }
      }
    } else if (name == "t") {
      put32be(out, uint32_t(std::chrono::duration_cast<std::chrono::seconds>(
                                std::chrono::system_clock::now().time_since_epoch())
                                .count()));
    } else if (name == "c") {
      put32be(out, counter);
    } else {
      return Failf("unknown tag <{}> in special packet", name);
    }
  }
  return out;
}

Result<Obfuscator> Obfuscator::Make(const AmneziaParams& p) {
  Obfuscator o;
  o.p_ = p;
  if (p.jmin > p.jmax) return Failf("jmin {} is above jmax {}", p.jmin, p.jmax);
  const int pads[4] = {p.s1, p.s2, p.s3, p.s4};
  for (int i = 0; i < 4; ++i) {
    o.pad_[i] = std::size_t(pads[i]);
    const std::string& h = p.h[i];
    if (h.empty()) {
      o.h_[i] = {uint32_t(i + 1), uint32_t(i + 1)};  // the standard type
      continue;
    }
    // "2222-2300" splits into both ends, while "1111" has no dash and becomes the range 1111 to
    // 1111.
    const std::size_t dash = h.find('-');
    auto lo = parseU32(h.substr(0, dash));
    auto hi = dash == std::string::npos ? lo : parseU32(h.substr(dash + 1));
    if (!lo || !hi || *lo > *hi) return Failf("invalid h{} value {}", i + 1, h);
    o.h_[i] = {*lo, *hi};
  }
  // Overlapping ranges would let one header value stand for two kinds. Two ranges overlap exactly
  // when one holds the other's low end, as 2222-2300 holds 2250.
  for (int i = 0; i < 4; ++i)
    for (int j = i + 1; j < 4; ++j)
      if (o.h_[i].Contains(o.h_[j].low) || o.h_[j].Contains(o.h_[i].low))
        return Failf("h{} and h{} overlap", i + 1, j + 1);
  // A trial build whose bytes are dropped, so that a bad tag text fails here and not silently in
  // Prelude.
  for (const auto& s : p.i)
    if (!s.empty())
      if (auto r = BuildSpecialPacket(s, 0); !r) return Fail(r.error());
  return o;
}

std::vector<std::vector<uint8_t>> Obfuscator::Prelude() {
  std::vector<std::vector<uint8_t>> out;
  for (const auto& s : p_.i)
    if (!s.empty())
      if (auto r = BuildSpecialPacket(s, counter_); r && !r->empty()) out.push_back(std::move(*r));
  // Raised once per prelude, so special packets sent together carry the same count.
  ++counter_;
  for (int n = 0; n < p_.jc; ++n) {
    std::vector<uint8_t> junk(pick(uint32_t(p_.jmin), uint32_t(p_.jmax)));
    randombytes_buf(junk.data(), junk.size());
    if (!junk.empty()) out.push_back(std::move(junk));
  }
  return out;
}

void Obfuscator::SetHeader(std::span<uint8_t> msg, MessageType kind) {
  const std::size_t k = std::size_t(kind - 1);
  WriteLe32(msg.data(), pick(h_[k].low, h_[k].high));
}

std::vector<uint8_t> Obfuscator::Pad(std::span<const uint8_t> msg, MessageType kind) const {
  const std::size_t pad = pad_[std::size_t(kind - 1)];
  std::vector<uint8_t> out(pad + msg.size());
  randombytes_buf(out.data(), pad);
  std::memcpy(out.data() + pad, msg.data(), msg.size());
  return out;
}

std::optional<Obfuscator::Received> Obfuscator::Unwrap(std::span<const uint8_t> d) const {
  for (std::size_t kind = 0; kind < 4; ++kind) {
    const bool exact = kind < 3;
    // With s1=15 an initiation must be exactly 15 + 148 = 163 bytes. The size check also keeps the
    // header read below inside the datagram.
    if (exact ? d.size() != pad_[kind] + kSizes[kind] : d.size() < pad_[kind] + kSizes[kind]) continue;
    const uint32_t h = ReadLe32(d.data() + pad_[kind]);
    if (!h_[kind].Contains(h)) continue;
    return Received{MessageType(kind + 1), std::vector<uint8_t>(d.begin() + long(pad_[kind]), d.end())};
  }
  return std::nullopt;
}

}  // namespace lunvo::transport::wireguard
