/*
 * Matches a connection's source or destination address against country data, an ASN, a prefix or a
 * suffix. The connection rules share one path: pick the side's address, resolving first where
 * permitted, give up on an unset address, then test it. GEOIP and ASN also write what they found
 * into the metadata, so evaluating them changes state that later rules see. The bare-address tests
 * take no metadata and record nothing there.
 */
#include "rules/common/ip.h"

#include <algorithm>

#include "component/resolver/resolver.h"
#include "log/log.h"

namespace lunvo::rules::common {

namespace {

// The address a rule reads, after asking for resolution when the rule may.
const IpAddr& addressOf(constant::Metadata& m, const constant::RuleMatchHelper& helper, bool isSrc, bool noResolve) {
  // Resolution has to come before the read, as the result is a reference to the metadata's own
  // address. When the helper has no resolver, the destination is read as it stands.
  if (!noResolve && !isSrc && helper.ResolveIP) helper.ResolveIP();
  return isSrc ? m.SrcIP : m.DstIP;
}

bool hasCode(const std::vector<std::string>& codes, const std::string& code) {
  return std::find(codes.begin(), codes.end(), code) != codes.end();
}

Result<Prefix> parsePrefix(std::string_view s) {
  // Parse failures and zoned addresses end in the same payload error, so a prefix returned from
  // here carries no zone.
  auto p = Prefix::Parse(s);
  if (!p || !p->IsValid() || !p->Addr().Zone().empty()) return Fail(ErrPayload());
  return *p;
}

}  // namespace

bool IsLan(const IpAddr& ip) {
  return ip.IsPrivate() || ip.IsUnspecified() || ip.IsLoopback() || ip.IsMulticast() || ip.IsLinkLocalUnicast() ||
         component::resolver::IsFakeBroadcastIP(ip);
}

// ---- GEOIP ----

Result<GeoIPMatcherPtr> GEOIP::getIPMatcher() const {
  auto m = geo_->LoadGeoIPMatcher(country_);
  if (!m) return Fail(Errorf("[GeoIP] %w", m.error()));
  return m;
}

Result<GeoIPMatcherPtr> GEOIP::GetIPMatcher() const {
  // The mode is checked here because getIPMatcher does not look at it; GetRecodeSize relies on
  // this failure to report 0 outside geodata mode.
  if (!geo_->GeodataMode()) return Fail("not geodata mode");
  return getIPMatcher();
}

int64_t GEOIP::GetRecodeSize() const {
  if (country_ == "lan") return 0;
  auto m = GetIPMatcher();
  return m && *m ? (*m)->Count() : 0;
}

bool GEOIP::MatchIp(const IpAddr& ip) const {
  if (!ip.IsValid()) return false;
  if (country_ == "lan") return IsLan(ip);
  if (geo_->GeodataMode()) {
    auto m = getIPMatcher();
    return m && *m && (*m)->MatchIp(ip);
  }
  return hasCode(geo_->LookupCode(ip), country_);
}

std::pair<bool, std::string> GEOIP::Match(constant::Metadata& m, const constant::RuleMatchHelper& helper) {
  const IpAddr& ip = addressOf(m, helper, isSourceIP_, noResolveIP_);
  if (!ip.IsValid()) return {false, adapter_};
  if (country_ == "lan") return {IsLan(ip), adapter_};
  auto& codes = isSourceIP_ ? m.SrcGeoIP : m.DstGeoIP;
  if (geo_->GeodataMode()) {
    // A hit settles the match, but a miss does not: this branch adds a code just after its own
    // matcher accepted the address, so an absent code may simply not have been tried yet.
    if (codes && hasCode(*codes, country_)) return {true, adapter_};
    auto matcher = getIPMatcher();
    if (!matcher || !*matcher || !(*matcher)->MatchIp(ip)) return {false, adapter_};
    if (!codes) codes.emplace();
    codes->push_back(country_);
    return {true, adapter_};
  }
  // A list that is set but empty counts as a finished lookup, so an address without a code is not
  // looked up again.
  if (!codes) codes = geo_->LookupCode(ip);
  return {hasCode(*codes, country_), adapter_};
}

Result<std::shared_ptr<GEOIP>> NewGEOIP(std::string_view country, std::string adapter, bool isSrc, bool noResolveIP,
                                        GeoDataPtr geo) {
  std::string code = ToLower(country);
  // The constructor takes noResolveIP before isSrc, the reverse of this function's parameters, and
  // swapped flags would still compile. geo is copied, since it is used again below.
  auto rule = std::make_shared<GEOIP>(code, std::move(adapter), noResolveIP, isSrc, geo);
  if (code == "lan") return rule;
  if (auto r = geo->InitGeoIP(); !r) {
    log::Errorln("can't initial GeoIP: {}", r.error().message());
    return Fail(r.error());
  }
  if (geo->GeodataMode()) {
    auto matcher = rule->GetIPMatcher();
    if (!matcher) return Fail(matcher.error());
    log::Infoln("Finished initial GeoIP rule {} => {}, records: {}", code, rule->Adapter(),
                *matcher ? (*matcher)->Count() : 0);
  }
  return rule;
}

bool DnsFallbackFilter::MatchIp(const IpAddr& ip) const {
  if (!ip.IsValid() || IsLan(ip)) return false;
  // LAN addresses have already returned false, so inverting "lan" leaves true for the rest.
  if (rule_->Country() == "lan") return true;
  const auto& geo = rule_->Geo();
  if (geo->GeodataMode()) {
    auto m = rule_->GetIPMatcher();
    // A matcher that cannot be had gives false, not the inverted answer true.
    if (!m || !*m) return false;
    return !(*m)->MatchIp(ip);
  }
  return !hasCode(geo->LookupCode(ip), rule_->Country());
}

// ---- IP-ASN ----

std::pair<bool, std::string> ASN::Match(constant::Metadata& m, const constant::RuleMatchHelper& helper) {
  const IpAddr& ip = addressOf(m, helper, isSourceIP_, noResolveIP_);
  if (!ip.IsValid()) return {false, adapter_};
  // An unset address has returned by now and left the side's ASN text as it was. The number is
  // compared with the payload as text.
  auto [number, org] = geo_->LookupASN(ip);
  (isSourceIP_ ? m.SrcIPASN : m.DstIPASN) = number + " " + org;
  return {number == asn_, adapter_};
}

Result<std::shared_ptr<ASN>> NewIPASN(std::string asn, std::string adapter, bool isSrc, bool noResolveIP,
                                      GeoDataPtr geo) {
  if (auto r = geo->InitASN(); !r) {
    log::Errorln("can't initial ASN: {}", r.error().message());
    return Fail(r.error());
  }
  return std::make_shared<ASN>(std::move(asn), std::move(adapter), noResolveIP, isSrc, std::move(geo));
}

// ---- IP-CIDR ----

std::pair<bool, std::string> IPCIDR::Match(constant::Metadata& m, const constant::RuleMatchHelper& helper) {
  const IpAddr& ip = addressOf(m, helper, isSourceIP_, noResolveIP_);
  if (!ip.IsValid()) return {false, adapter_};
  // The zone is dropped because the rule's prefix has none: fe80::1%eth0 is tested as fe80::1.
  IpAddr a = ip.Zone().empty() ? ip : ip.WithZone("");
  return {ipnet_.Contains(a), adapter_};
}

Result<std::shared_ptr<IPCIDR>> NewIPCIDR(std::string_view s, std::string adapter, IPCIDROptions opts) {
  auto p = parsePrefix(s);
  if (!p) return Fail(p.error());
  return std::make_shared<IPCIDR>(*p, std::move(adapter), opts.sourceIP, opts.noResolve);
}

// ---- IP-SUFFIX ----

std::pair<bool, std::string> IPSuffix::Match(constant::Metadata& m, const constant::RuleMatchHelper& helper) {
  const IpAddr& ip = addressOf(m, helper, isSourceIP_, noResolveIP_);
  if (!ip.IsValid()) return {false, adapter_};
  auto bytes = ip.Bytes();
  if (bytes.size() != ipBytes_.size()) return {false, adapter_};
  size_t n = bytes.size();
  // Whole bytes are compared from the end, then the r left-over bits in the byte before them. For
  // 12 bits on a 4-byte address, w is 1 and r is 4: byte 3 must be equal, and byte 2 is compared
  // under the mask 0x0F.
  size_t w = static_cast<size_t>(bits_) / 8;
  int r = bits_ % 8;
  for (size_t i = n - w; i < n; ++i) {
    if (bytes[i] != ipBytes_[i]) return {false, adapter_};
  }
  if (r != 0) {
    size_t i = n - w - 1;
    uint8_t mask = uint8_t((1u << r) - 1);
    if ((bytes[i] & mask) != (ipBytes_[i] & mask)) return {false, adapter_};
  }
  return {true, adapter_};
}

Result<std::shared_ptr<IPSuffix>> NewIPSuffix(std::string_view payload, std::string adapter, bool isSrc,
                                              bool noResolveIP) {
  auto p = parsePrefix(payload);
  if (!p) return Fail(p.error());
  auto b = p->Addr().Bytes();
  // The address bytes are stored unmasked, since the low-order bits are the ones compared.
  return std::make_shared<IPSuffix>(std::vector<uint8_t>(b.begin(), b.end()), p->Bits(), std::string(payload),
                                    std::move(adapter), isSrc, noResolveIP);
}

}  // namespace lunvo::rules::common
