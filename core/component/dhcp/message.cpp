/*
 * Builds a DISCOVER and decodes messages with explicit offsets into a byte buffer, so neither
 * struct layout nor host byte order matters. ParseMessage checks size and cookie, copies the fixed
 * fields, then runs parseOptions over the options area and, if option overload asks for it, over
 * file and sname. These passes add to one map, which Type and DomainNameServers read afterwards.
 */
#include "component/dhcp/message.h"

#include <cstring>

namespace lunvo::component::dhcp {

namespace {

constexpr std::array<uint8_t, 4> kMagicCookie = {99, 130, 83, 99};
constexpr size_t kSnameOffset = 44, kSnameSize = 64;
constexpr size_t kFileOffset = 108, kFileSize = 128;
constexpr size_t kCookieOffset = 236;
constexpr uint16_t kFlagBroadcast = 0x8000;

uint32_t be32(const uint8_t* p) { return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3]; }
uint16_t be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

// Reads one options area into out. Overload options found here are reported through overload
// (when it is given); an area that ends without the end option is accepted.
Result<void> parseOptions(std::span<const uint8_t> area, std::map<uint8_t, std::vector<uint8_t>>& out,
                          uint8_t* overload) {
  size_t i = 0;
  while (i < area.size()) {
    const uint8_t code = area[i];
    if (code == kOptionPad) {
      ++i;
      continue;
    }
    if (code == kOptionEnd) return {};
    // Makes sure a length byte exists, so the subtraction of i + 2 below can't wrap around.
    if (i + 1 >= area.size()) return Fail("dhcp: option without length");
    const size_t len = area[i + 1];
    // With the nine bytes 53 1 2 6 8 10 0 0 1, at i = 3 the length is 8 but only 9 - 3 - 2 = 4
    // bytes follow, so this fails.
    if (len > area.size() - i - 2) return Fail("dhcp: option longer than the message");
    const auto value = area.subspan(i + 2, len);
    if (code == kOptionOverload) {
      if (len != 1) return Fail("dhcp: malformed option overload");
      if (overload) *overload = value[0];
    } else {
      // The entry is created even for a zero-length option, and a repeated code extends it, also
      // from one area to the next.
      auto& slot = out[code];
      slot.insert(slot.end(), value.begin(), value.end());
    }
    i += 2 + len;
  }
  return {};
}

void put32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  b[at] = static_cast<uint8_t>(v >> 24);
  b[at + 1] = static_cast<uint8_t>(v >> 16);
  b[at + 2] = static_cast<uint8_t>(v >> 8);
  b[at + 3] = static_cast<uint8_t>(v);
}

}  // namespace

std::optional<MessageType> Message::Type() const {
  auto it = options.find(kOptionMessageType);
  // Two one-byte instances are joined to two bytes, so they give nothing as well.
  if (it == options.end() || it->second.size() != 1) return std::nullopt;
  // Not checked against the enumerators: an unknown value such as 9 comes back as a MessageType
  // equal to none of them.
  return static_cast<MessageType>(it->second[0]);
}

std::vector<std::array<uint8_t, 4>> Message::DomainNameServers() const {
  std::vector<std::array<uint8_t, 4>> out;
  auto it = options.find(kOptionDomainNameServer);
  if (it == options.end() || it->second.size() % 4 != 0) return out;
  for (size_t i = 0; i < it->second.size(); i += 4) {
    std::array<uint8_t, 4> a;
    std::memcpy(a.data(), it->second.data() + i, 4);
    out.push_back(a);
  }
  return out;
}

Result<std::vector<uint8_t>> BuildDiscover(std::span<const uint8_t> hwaddr, uint32_t xid) {
  // The address field covers bytes 28 to 43; a 17th byte would land in sname at 44.
  if (hwaddr.size() > 16) return Fail("dhcp: hardware address longer than 16 bytes");
  std::vector<uint8_t> b(kFixedSize, 0);
  b[0] = kOpRequest;
  b[1] = 1;  // Ethernet
  b[2] = static_cast<uint8_t>(hwaddr.size());
  put32(b, 4, xid);
  b[10] = static_cast<uint8_t>(kFlagBroadcast >> 8);
  b[11] = static_cast<uint8_t>(kFlagBroadcast & 0xff);
  std::copy(hwaddr.begin(), hwaddr.end(), b.begin() + 28);
  std::copy(kMagicCookie.begin(), kMagicCookie.end(), b.begin() + kCookieOffset);
  const uint8_t opts[] = {kOptionMessageType, 1, static_cast<uint8_t>(MessageType::Discover),
                          kOptionParameterRequestList, 4, kOptionSubnetMask, kOptionRouter, kOptionDomainName,
                          kOptionDomainNameServer, kOptionEnd};
  b.insert(b.end(), std::begin(opts), std::end(opts));
  // 240 fixed and 10 option bytes make 250, so 50 zero bytes follow the end option. The condition
  // keeps resize from cutting off a longer message.
  if (b.size() < kMinMessageSize) b.resize(kMinMessageSize, 0);
  return b;
}

Result<Message> ParseMessage(std::span<const uint8_t> data) {
  // The fixed offsets below rely on this check. Exactly 240 bytes pass it and give an empty
  // options map.
  if (data.size() < kFixedSize) return Fail("dhcp: message too short");
  if (!std::equal(kMagicCookie.begin(), kMagicCookie.end(), data.begin() + kCookieOffset)) {
    return Fail("dhcp: bad magic cookie");
  }
  Message m;
  m.op = data[0];
  m.htype = data[1];
  m.hlen = data[2];
  m.hops = data[3];
  if (m.hlen > 16) return Fail("dhcp: hardware address length over 16");
  m.xid = be32(&data[4]);
  m.secs = be16(&data[8]);
  m.flags = be16(&data[10]);
  std::memcpy(m.ciaddr.data(), &data[12], 4);
  std::memcpy(m.yiaddr.data(), &data[16], 4);
  std::memcpy(m.siaddr.data(), &data[20], 4);
  std::memcpy(m.giaddr.data(), &data[24], 4);
  std::memcpy(m.chaddr.data(), &data[28], 16);
  uint8_t overload = 0;
  if (auto r = parseOptions(data.subspan(kFixedSize), m.options, &overload); !r) return std::unexpected(r.error());
  // The file field is read before sname (RFC 2131 4.1); overload options inside them are void.
  if (overload & 1) {
    // Passing nullptr keeps the overload value from the options area in force, so a value of 3
    // reads both fields.
    if (auto r = parseOptions(data.subspan(kFileOffset, kFileSize), m.options, nullptr); !r) {
      return std::unexpected(r.error());
    }
  }
  if (overload & 2) {
    if (auto r = parseOptions(data.subspan(kSnameOffset, kSnameSize), m.options, nullptr); !r) {
      return std::unexpected(r.error());
    }
  }
  return m;
}

}  // namespace lunvo::component::dhcp
