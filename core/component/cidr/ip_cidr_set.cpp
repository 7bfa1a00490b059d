/*
 * Turns prefixes or binary records into address ranges and answers membership with a binary
 * search. Prefixes are appended in the order they come, so Merge has to run before a lookup:
 * IsContain relies on a sorted, disjoint list. The binary reader needs no merge, because it
 * refuses records that overlap or are out of order.
 */
#include "component/cidr/ip_cidr_set.h"

#include <algorithm>
#include <array>

namespace lunvo::component::cidr {

const Error& ErrVersionInvalid() {
  // Allocated once and never freed, so the reference stays usable even while other statics are
  // destroyed at exit.
  static const Error& e = *new Error(Error::New("version is invalid"));
  return e;
}
const Error& ErrLengthInvalid() {
  static const Error& e = *new Error(Error::New("length is invalid"));
  return e;
}

namespace {

// Equal bit lengths keep both ends in one family. A single address is a valid range, since first
// may equal last.
bool validRange(const IpRange& r) {
  return r.first.IsValid() && r.first.BitLen() == r.last.BitLen() && r.first.Zone().empty() &&
         r.last.Zone().empty() && r.first <= r.last;
}

IpAddr lastOf(const Prefix& p) {
  auto bytes = p.Addr().Bytes();
  std::array<uint8_t, 16> b{};
  std::copy(bytes.begin(), bytes.end(), b.begin());
  int bits = p.Bits();
  for (size_t i = 0; i < bytes.size(); ++i) {
    // The clamp is needed because bits - i * 8 goes above 8 for bytes wholly in the network part
    // and below 0 for those wholly in the host part.
    int keep = std::clamp(bits - int(i) * 8, 0, 8);
    uint8_t hostMask = keep == 8 ? 0 : uint8_t(0xff >> keep);
    b[i] |= hostMask;
  }
  if (p.Addr().Is4()) return IpAddr::V4({b[0], b[1], b[2], b[3]});
  return IpAddr::V6(b);
}

}  // namespace

Result<void> IpCidrSet::AddIpCidrForString(std::string_view text) {
  auto p = Prefix::Parse(text);
  if (!p || !p->Addr().Zone().empty()) return Failf("invalid prefix: {}", text);
  return AddIpCidr(*p);
}

Result<void> IpCidrSet::AddIpCidr(const Prefix& prefix) {
  if (!prefix.IsValid() || !prefix.Addr().Zone().empty()) {
    return Failf("not valid ipcidr range: {}", prefix.String());
  }
  Prefix masked = prefix.Masked();
  IpRange r{masked.Addr(), lastOf(masked)};
  if (!validRange(r)) return Failf("not valid ipcidr range: {}", prefix.String());
  rr_.push_back(std::move(r));
  return {};
}

Result<void> IpCidrSet::Merge() {
  // The constructor takes ranges unchecked, so they are tested here before the sort and join,
  // which assume first <= last.
  for (const auto& r : rr_) {
    if (!validRange(r)) return Failf("not valid ipcidr range: {}-{}", r.first.String(), r.last.String());
  }
  std::vector<IpRange> sorted = rr_;
  std::sort(sorted.begin(), sorted.end(), [](const IpRange& a, const IpRange& b) { return a.first < b.first; });
  std::vector<IpRange> out;
  out.reserve(sorted.size());
  for (auto& r : sorted) {
    if (!out.empty()) {
      IpRange& cur = out.back();
      // Adjacent when r starts right after cur ends (Next of the family's last address is
      // unset, which never equals a valid start).
      bool joins = cur.last.BitLen() == r.first.BitLen() && (r.first <= cur.last || r.first == cur.last.Next());
      if (joins) {
        if (cur.last < r.last) cur.last = r.last;
        continue;
      }
    }
    out.push_back(std::move(r));
  }
  rr_ = std::move(out);
  return {};
}

bool IpCidrSet::IsContain(const IpAddr& ip) const {
  if (!ip.IsValid()) return false;
  IpAddr a = ip.Zone().empty() ? ip : ip.WithZone("");
  // The first range starting after a; the one before it is the candidate.
  auto it = std::upper_bound(rr_.begin(), rr_.end(), a, [](const IpAddr& v, const IpRange& r) { return v < r.first; });
  // Either the list is empty or the address lies below the first range.
  if (it == rr_.begin()) return false;
  --it;
  return it->first.BitLen() == a.BitLen() && a <= it->last;
}

bool MatchIp(const IpCidrSet* set, const IpAddr& ip) { return set != nullptr && set->MatchIp(ip); }

std::vector<uint8_t> IpCidrSet::MarshalBinary() const {
  std::vector<uint8_t> out;
  // One version byte and eight count bytes, then 32 bytes for each range.
  out.reserve(9 + rr_.size() * 32);
  out.push_back(1);
  uint64_t n = rr_.size();
  for (int i = 7; i >= 0; --i) out.push_back(uint8_t(n >> (i * 8)));
  for (const auto& r : rr_) {
    for (const IpAddr* a : {&r.first, &r.last}) {
      const IpAddr wide = a->As16();  // named: Bytes() views the address it is called on
      auto b = wide.Bytes();
      out.insert(out.end(), b.begin(), b.end());
    }
  }
  return out;
}

Result<std::shared_ptr<IpCidrSet>> ReadIpCidrSet(std::span<const uint8_t>& in) {
  if (in.empty()) return Fail(errors::EOF_());
  if (in[0] != 1) return Fail(ErrVersionInvalid());
  if (in.size() < 9) return Fail(ErrLengthInvalid());
  uint64_t raw = 0;
  for (size_t i = 1; i < 9; ++i) raw = (raw << 8) | in[i];
  // A count with the top bit set turns negative here and is refused with zero.
  auto n = static_cast<int64_t>(raw);
  if (n <= 0) return Fail(ErrLengthInvalid());
  auto rest = in.subspan(9);
  // The count comes from the file: it is checked against the bytes present before anything
  // is sized by it.
  if (static_cast<uint64_t>(n) > rest.size() / 32) return Fail(ErrLengthInvalid());
  IpCidrSetReader reader;
  reader.ranges_.reserve(static_cast<size_t>(n));
  // The check above bounds n by the bytes present, so this product cannot overflow. The caller's
  // span moves only after Add succeeds; a failed read leaves it where it was.
  if (auto r = reader.Add(rest.first(static_cast<size_t>(n) * 32)); !r) return Fail(r.error());
  in = rest.subspan(static_cast<size_t>(n) * 32);
  return reader.Finish();
}

Result<void> IpCidrSetReader::Add(std::span<const uint8_t> records) {
  auto readAddr = [](std::span<const uint8_t> b) {
    std::array<uint8_t, 16> a{};
    std::copy(b.begin(), b.begin() + 16, a.begin());
    IpAddr ip = IpAddr::V6(a);
    // Each end is unmapped on its own, so a record with one mapped and one plain IPv6 end becomes
    // a mixed range, which validRange refuses.
    return ip.Is4In6() ? ip.Unmap() : ip;
  };
  for (size_t at = 0; at + 32 <= records.size(); at += 32) {
    auto rec = records.subspan(at, 32);
    IpRange r{readAddr(rec.first(16)), readAddr(rec.subspan(16, 16))};
    if (!validRange(r)) return Failf("not valid ipcidr range: {}-{}", r.first.String(), r.last.String());
    // Comparing with the last stored range makes the order check hold across separate Add calls
    // too. After a failure the ranges before the bad record stay stored.
    if (!ranges_.empty() && !(ranges_.back().last < r.first)) {
      return Failf("ipcidr ranges are not in ascending order: {}", r.first.String());
    }
    ranges_.push_back(std::move(r));
  }
  return {};
}

}  // namespace lunvo::component::cidr
