/*
 * Translates between CONNECT-IP capsule values and lists of address entries or ranges. The
 * encoders build the value in memory and pass it with its type to EncodeCapsule; they check
 * nothing, so callers must supply entries the parsers would accept. The parsers take the value
 * alone, move a position past one field after another, and give up at the first broken rule
 * without returning a partial list. The two address capsules share one entry layout and its
 * helpers, while routes have their own.
 */
#include "transport/masque/capsules.h"

#include <algorithm>

#include "component/h3/capsule.h"
#include "component/h3/error_code.h"
#include "component/h3/varint.h"

namespace lunvo::transport::masque {
namespace {

using component::h3::AppendVarint;
using component::h3::ReadVarint;

std::unexpected<Error> malformed(std::string_view capsule, std::string_view why) {
  return std::unexpected(component::h3::H3Error(fmt::format("malformed {} capsule: {}", capsule, why),
                                                component::h3::kH3DatagramError, ErrMalformedCapsule()));
}

uint8_t versionOf(const IpAddr& a) { return a.Is4() ? 4 : 6; }

void appendAddress(std::vector<uint8_t>& out, const IpAddr& a) {
  auto b = a.Bytes();
  out.insert(out.end(), b.begin(), b.end());
}

std::vector<uint8_t> encodeEntries(uint64_t type, std::span<const AddressEntry> entries) {
  std::vector<uint8_t> value;
  for (const auto& e : entries) {
    AppendVarint(value, e.requestId);
    value.push_back(versionOf(e.prefix.Addr()));
    appendAddress(value, e.prefix.Addr());
    value.push_back(static_cast<uint8_t>(e.prefix.Bits()));
  }
  return component::h3::EncodeCapsule(type, value);
}

// Reads a version byte and the address behind it from in at *pos.
std::optional<IpAddr> readAddress(std::span<const uint8_t> in, size_t* pos, uint8_t version) {
  const size_t n = version == 4 ? 4 : 16;
  // Callers step only over bytes they have checked, so *pos never exceeds in.size() and the
  // subtraction cannot wrap.
  if (in.size() - *pos < n) return std::nullopt;
  IpAddr a = IpAddr::FromSlice(in.subspan(*pos, n));
  *pos += n;
  return a;
}

Result<std::vector<AddressEntry>> parseEntries(std::string_view name, std::span<const uint8_t> in) {
  std::vector<AddressEntry> out;
  size_t pos = 0;
  // An empty value skips the loop and gives an empty list, which ParseAddressAssign accepts and
  // ParseAddressRequest refuses.
  while (pos < in.size()) {
    size_t used = 0;
    auto id = ReadVarint(in.subspan(pos), &used);
    if (!id) return malformed(name, "ends inside a request id");
    pos += used;
    if (pos == in.size()) return malformed(name, "ends before an IP version");
    const uint8_t version = in[pos++];
    if (version != 4 && version != 6) return malformed(name, fmt::format("IP version {}", version));
    auto addr = readAddress(in, &pos, version);
    // Reaching the end right after the address means the prefix length byte is missing, so this
    // must precede the read below.
    if (!addr || pos == in.size()) return malformed(name, "ends inside an address");
    const int bits = in[pos++];
    Prefix p(*addr, bits);
    if (!p.IsValid()) return malformed(name, fmt::format("prefix length {} for IPv{}", bits, version));
    if (p.Masked() != p) return malformed(name, fmt::format("{} has bits set below its prefix length", p.String()));
    out.push_back({*id, p});
  }
  return out;
}

}  // namespace

Error ErrMalformedCapsule() {
  static const Error e = Error::New("malformed CONNECT-IP capsule");
  return e;
}

std::vector<uint8_t> EncodeAddressAssign(std::span<const AddressEntry> entries) {
  return encodeEntries(kCapsuleAddressAssign, entries);
}

std::vector<uint8_t> EncodeAddressRequest(std::span<const AddressEntry> entries) {
  return encodeEntries(kCapsuleAddressRequest, entries);
}

std::vector<uint8_t> EncodeRouteAdvertisement(std::span<const AddressRange> ranges) {
  std::vector<uint8_t> value;
  for (const auto& r : ranges) {
    value.push_back(versionOf(r.start));
    appendAddress(value, r.start);
    appendAddress(value, r.end);
    value.push_back(r.ipProtocol);
  }
  return component::h3::EncodeCapsule(kCapsuleRouteAdvertisement, value);
}

Result<std::vector<AddressEntry>> ParseAddressAssign(std::span<const uint8_t> value) {
  return parseEntries("ADDRESS_ASSIGN", value);
}

Result<std::vector<AddressEntry>> ParseAddressRequest(std::span<const uint8_t> value) {
  auto entries = parseEntries("ADDRESS_REQUEST", value);
  if (!entries) return entries;
  if (entries->empty()) return malformed("ADDRESS_REQUEST", "no entry");
  for (size_t i = 0; i < entries->size(); ++i) {
    const uint64_t id = (*entries)[i].requestId;
    if (id == 0) return malformed("ADDRESS_REQUEST", "request id 0");
    // Looking back at earlier entries is enough to find a repeat: ids 5, 7, 5 fail at the third.
    for (size_t j = 0; j < i; ++j) {
      if ((*entries)[j].requestId == id) return malformed("ADDRESS_REQUEST", fmt::format("request id {} twice", id));
    }
  }
  return entries;
}

Result<std::vector<AddressRange>> ParseRouteAdvertisement(std::span<const uint8_t> value) {
  constexpr std::string_view name = "ROUTE_ADVERTISEMENT";
  std::vector<AddressRange> out;
  size_t pos = 0;
  while (pos < value.size()) {
    const uint8_t version = value[pos++];
    if (version != 4 && version != 6) return malformed(name, fmt::format("IP version {}", version));
    auto start = readAddress(value, &pos, version);
    // A missing start leaves end empty too, so one test below covers both.
    auto end = start ? readAddress(value, &pos, version) : std::nullopt;
    if (!end || pos == value.size()) return malformed(name, "ends inside a range");
    AddressRange r{*start, *end, value[pos++]};
    // Both ends are inclusive, so equal ends describe a single address.
    if (r.end < r.start) return malformed(name, fmt::format("range {} to {} ends before it starts", r.start.String(), r.end.String()));
    if (!out.empty()) {
      const AddressRange& prev = out.back();
      const uint8_t prevVersion = versionOf(prev.start);
      const bool ordered = prevVersion < version ||
                           (prevVersion == version && (prev.ipProtocol < r.ipProtocol ||
                                                       (prev.ipProtocol == r.ipProtocol && prev.end < r.start)));
      if (!ordered) {
        return malformed(name, fmt::format("range {} to {} is out of order or overlaps the one before", r.start.String(),
                                           r.end.String()));
      }
    }
    out.push_back(r);
  }
  return out;
}

}  // namespace lunvo::transport::masque
