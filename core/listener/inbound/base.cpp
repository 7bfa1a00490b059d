/*
 * Turns a decoded option record into two things: a Base that knows its listen addresses, and a
 * JSON text by which two records are compared. Base::New checks the address and the ports,
 * RawAddress spells them out as one comma-joined string, and SplitAddresses takes that string
 * apart again. Base keeps a pointer to the record it was made from, so the record must outlive it.
 */
#include "listener/inbound/base.h"

namespace lunvo::listener::inbound {

auth::AuthStorePtr GetAuthStore(const AuthUsers& users) {
  if (!users) return auth::Default();
  if (users->empty()) return auth::Nil();
  std::vector<component::auth::AuthUser> list;
  for (const auto& u : *users) list.push_back({u.Username, u.Password});
  return auth::NewAuthStore(component::auth::NewAuthenticator(list));
}

reality::Config RealityConfig::Build() const {
  reality::Config c;
  c.Dest = Dest;
  c.PrivateKey = PrivateKey;
  c.ShortID = ShortID;
  c.ServerNames = ServerNames;
  c.MaxTimeDifference = MaxTimeDifference;
  c.Proxy = Proxy;
  // Filled by position: the three sources share one type, so a swapped pair would still compile.
  c.LimitFallbackUpload = {LimitFallbackUpload.AfterBytes, LimitFallbackUpload.BytesPerSec,
                           LimitFallbackUpload.BurstBytesPerSec};
  c.LimitFallbackDownload = {LimitFallbackDownload.AfterBytes, LimitFallbackDownload.BytesPerSec,
                             LimitFallbackDownload.BurstBytesPerSec};
  return c;
}

Json ToJson(const BaseOption& o) {
  Json j;
  j["NameStr"] = o.NameStr;
  j["Listen"] = o.Listen;
  j["Port"] = o.Port;
  j["SpecialRules"] = o.SpecialRules;
  j["SpecialProxy"] = o.SpecialProxy;
  return j;
}

Json ToJson(const AuthUsers& users) {
  // No list gives null and an empty list gives [], so going from one to the other counts as a
  // change.
  if (!users) return nullptr;
  Json a = Json::array();
  for (const auto& u : *users) a.push_back(Json{{"Username", u.Username}, {"Password", u.Password}});
  return a;
}

namespace {
Json limitJson(const RealityLimitFallback& l) {
  return Json{{"AfterBytes", l.AfterBytes}, {"BytesPerSec", l.BytesPerSec}, {"BurstBytesPerSec", l.BurstBytesPerSec}};
}
}  // namespace

Json ToJson(const std::optional<RealityConfig>& r) {
  if (!r) return nullptr;
  Json j;
  j["Dest"] = r->Dest;
  j["PrivateKey"] = r->PrivateKey;
  j["ShortID"] = r->ShortID;
  j["ServerNames"] = r->ServerNames;
  j["MaxTimeDifference"] = r->MaxTimeDifference;
  j["Proxy"] = r->Proxy;
  j["LimitFallbackUpload"] = limitJson(r->LimitFallbackUpload);
  j["LimitFallbackDownload"] = limitJson(r->LimitFallbackDownload);
  return j;
}

bool OptionConfig::Equal(const constant::InboundConfig& other) const {
  auto* o = dynamic_cast<const OptionConfig*>(&other);
  // A config not derived from OptionConfig makes the cast null and compares unequal. Only what the
  // ToJson functions write takes part: a field left out there could change unnoticed.
  return o && String() == o->String();
}

Result<Base> Base::New(BaseOption& option) {
  // Written back into the record, so its JSON reads the same whether the address was left out or
  // given as 0.0.0.0.
  if (option.Listen.empty()) option.Listen = "0.0.0.0";
  auto ip = IpAddr::Parse(option.Listen);
  if (!ip) return Failf("ParseAddr({:?}): unable to parse IP", option.Listen);
  auto ports = common::utils::NewUnsignedRanges<uint16_t>(option.Port);
  if (!ports) return Fail(ports.error());
  Base b;
  b.config_ = &option;
  b.name_ = option.NameStr;
  b.specialRules_ = option.SpecialRules;
  b.listenAddr_ = *ip;
  b.ports_ = std::move(*ports);
  return b;
}

std::string Base::RawAddress() const {
  const std::string host = listenAddr_.String();
  std::string out;
  auto add = [&](uint16_t port) {
    if (!out.empty()) out += ",";
    out += JoinHostPort(host, port);
  };
  if (ports_.empty()) {
    add(0);
    return out;
  }
  for (const auto& r : ports_) {
    for (uint32_t p = r.Start(); p <= r.End(); ++p) add(static_cast<uint16_t>(p));
  }
  return out;
}

adapter::inbound::Additions Base::Additions() const {
  return {adapter::inbound::WithInName(config_->NameStr), adapter::inbound::WithSpecialRules(config_->SpecialRules),
          adapter::inbound::WithSpecialProxy(config_->SpecialProxy)};
}

std::vector<std::string> SplitAddresses(const std::string& raw) {
  std::vector<std::string> out;
  size_t pos = 0;
  for (;;) {
    auto comma = raw.find(',', pos);
    // Without a further comma the rest is taken whole: "a,b" gives "a" and "b", and an empty
    // string gives one empty entry, not none.
    out.push_back(raw.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos));
    if (comma == std::string::npos) break;
    pos = comma + 1;
  }
  return out;
}

const common::structure::Decoder& InboundDecoder() {
  static const common::structure::Decoder d({.Tag = "inbound",
                                              .WeakTyping = true,
                                              .KeyNormalizer = common::structure::UnderscoreToDash});
  return d;
}

}  // namespace lunvo::listener::inbound
