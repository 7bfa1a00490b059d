/*
 * Runs the HTTP, SOCKS, mixed, redir, tproxy and tunnel listeners behind one entry type. A New
 * function pairs a LocalKind with its option record, which make checks and wraps. Listen then
 * opens listeners address by address through listenOne and files them in tcp_ or udp_, which
 * Address and Close walk later. listenOne picks the concrete option type from kind_ alone, so kind
 * and record must match from the start.
 */
#include "listener/inbound/local.h"

#include "listener/inbound/registry.h"
#include "log/log.h"

namespace lunvo::listener::inbound {

namespace {
// Adds the TLS keys of the HTTP and SOCKS records. Json keeps insertion order and
// OptionConfig::Equal compares the dumped text, so the place of this call among the other keys
// shows in that text.
void tls(Json& j, const std::string& cert, const std::string& key, const std::string& type, const std::string& ca,
         const std::string& ech) {
  j["Certificate"] = cert;
  j["PrivateKey"] = key;
  j["ClientAuthType"] = type;
  j["ClientAuthCert"] = ca;
  j["EchKey"] = ech;
}
}  // namespace

Json ToJson(const HTTPOption& o) {
  Json j = ToJson(static_cast<const BaseOption&>(o));
  j["Users"] = ToJson(o.Users);
  tls(j, o.Certificate, o.PrivateKey, o.ClientAuthType, o.ClientAuthCert, o.EchKey);
  j["RealityConfig"] = ToJson(o.RealityConfig);
  return j;
}

Json ToJson(const SocksOption& o) {
  Json j = ToJson(static_cast<const BaseOption&>(o));
  j["Users"] = ToJson(o.Users);
  j["UDP"] = o.UDP;
  tls(j, o.Certificate, o.PrivateKey, o.ClientAuthType, o.ClientAuthCert, o.EchKey);
  j["RealityConfig"] = ToJson(o.RealityConfig);
  return j;
}

Json ToJson(const RedirOption& o) { return ToJson(static_cast<const BaseOption&>(o)); }

Json ToJson(const TProxyOption& o) {
  Json j = ToJson(static_cast<const BaseOption&>(o));
  j["UDP"] = o.UDP;
  return j;
}

Json ToJson(const TunnelOption& o) {
  Json j = ToJson(static_cast<const BaseOption&>(o));
  j["Network"] = o.Network;
  j["Target"] = o.Target;
  return j;
}

std::string LocalEntry::Kind() const {
  // There is no default label, so a compiler can warn when a new enumerator lacks a case. The
  // strings repeat the type names given in RegisterLocalKinds and have to stay in step with them.
  switch (kind_) {
    case LocalKind::HTTP: return "http";
    case LocalKind::Socks: return "socks";
    case LocalKind::Mixed: return "mixed";
    case LocalKind::Redir: return "redir";
    case LocalKind::TProxy: return "tproxy";
    case LocalKind::Tunnel: return "tunnel";
  }
  return "";
}

Result<std::shared_ptr<LocalEntry>> LocalEntry::make(LocalKind kind, inbound::Base base,
                                                     constant::InboundConfigPtr config) {
  return std::shared_ptr<LocalEntry>(new LocalEntry(kind, std::move(base), std::move(config)));
}

namespace {

template <typename Option>
Result<std::shared_ptr<LocalEntry>> make(LocalKind kind, std::shared_ptr<Option> option) {
  // Base::New keeps the record's address and may fill in its Listen. Moving the shared_ptr into
  // Config afterwards leaves the record where it is, so that pointer stays good while the entry
  // holds the config.
  auto base = Base::New(*option);
  if (!base) return Fail(base.error());
  return LocalEntry::make(kind, std::move(*base), std::make_shared<Config<Option>>(std::move(option)));
}

// Hides the listener's type behind two closures. Each holds a copy of the shared_ptr, so the
// listener lives at least as long as either closure.
template <typename L>
auto startedOf(std::shared_ptr<L> l) {
  return std::pair{std::function<std::string()>([l] { return l->Address(); }),
                   std::function<Result<void>()>([l] { return l->Close(); })};
}

// Builds the settings for one address. listenOne calls it anew each time, so a non-empty user list
// gets a fresh auth store per address. Without a REALITY block that field keeps its default.
config::AuthServer authServer(const std::string& addr, const AuthUsers& users, const std::string& cert,
                              const std::string& key, const std::string& type, const std::string& ca,
                              const std::string& ech, const std::optional<RealityConfig>& reality) {
  config::AuthServer s;
  s.Enable = true;
  s.Listen = addr;
  s.AuthStore = GetAuthStore(users);
  s.Certificate = cert;
  s.PrivateKey = key;
  s.ClientAuthType = type;
  s.ClientAuthCert = ca;
  s.EchKey = ech;
  if (reality) s.RealityConfig = reality->Build();
  return s;
}

}  // namespace

Result<std::shared_ptr<LocalEntry>> NewHTTP(std::shared_ptr<HTTPOption> o) { return make(LocalKind::HTTP, std::move(o)); }
Result<std::shared_ptr<LocalEntry>> NewSocks(std::shared_ptr<SocksOption> o) {
  return make(LocalKind::Socks, std::move(o));
}
Result<std::shared_ptr<LocalEntry>> NewMixed(std::shared_ptr<MixedOption> o) {
  return make(LocalKind::Mixed, std::move(o));
}
Result<std::shared_ptr<LocalEntry>> NewRedir(std::shared_ptr<RedirOption> o) {
  return make(LocalKind::Redir, std::move(o));
}
Result<std::shared_ptr<LocalEntry>> NewTProxy(std::shared_ptr<TProxyOption> o) {
  return make(LocalKind::TProxy, std::move(o));
}
Result<std::shared_ptr<LocalEntry>> NewTunnel(std::shared_ptr<TunnelOption> o) {
  return make(LocalKind::Tunnel, std::move(o));
}

// Opens what one address needs and files each listener only once it is open. An error returns at
// once; a TCP listener filed before its UDP partner failed stays in tcp_, where Close can still
// reach it.
Result<void> LocalEntry::listenOne(const std::string& addr, constant::Tunnel& tunnel) {
  auto push = [](std::vector<Started>& list, auto l) {
    auto [a, c] = startedOf(std::move(l));
    list.push_back({std::move(a), std::move(c)});
  };
  switch (kind_) {
    case LocalKind::HTTP: {
      const auto& o = static_cast<const inbound::Config<HTTPOption>&>(*config_).option();
      auto l = http::NewWithConfig(authServer(addr, o.Users, o.Certificate, o.PrivateKey, o.ClientAuthType,
                                              o.ClientAuthCert, o.EchKey, o.RealityConfig),
                                   tunnel, base_.Additions());
      if (!l) return Fail(l.error());
      push(tcp_, *l);
      return {};
    }
    case LocalKind::Socks:
    case LocalKind::Mixed: {
      const auto& o = static_cast<const inbound::Config<SocksOption>&>(*config_).option();
      auto cfg = authServer(addr, o.Users, o.Certificate, o.PrivateKey, o.ClientAuthType, o.ClientAuthCert, o.EchKey,
                            o.RealityConfig);
      auto l = kind_ == LocalKind::Socks ? socks::NewWithConfig(cfg, tunnel, base_.Additions())
                                         : mixed::NewWithConfig(cfg, tunnel, base_.Additions());
      if (!l) return Fail(l.error());
      // Pushes a copy of the pointer, since the UDP step below still asks this listener for its
      // address.
      push(tcp_, *l);
      if (o.UDP) {
        // The UDP ASSOCIATE reply names the TCP listener's port: with port 0 the relay takes the
        // port the system chose for it, not one of its own.
        std::string udpAddr = addr;
        if (auto hp = SplitHostPort(addr); hp && hp->port == "0") {
          if (auto bound = AddrPort::Parse((*l)->Address())) udpAddr = JoinHostPort(hp->host, bound->Port());
        }
        auto u = socks::NewUDP(udpAddr, tunnel, base_.Additions());
        if (!u) return Fail(u.error());
        push(udp_, *u);
      }
      return {};
    }
    case LocalKind::Redir: {
      auto l = redir::New(addr, tunnel, base_.Additions());
      if (!l) return Fail(l.error());
      push(tcp_, *l);
      return {};
    }
    case LocalKind::TProxy: {
      const auto& o = static_cast<const inbound::Config<TProxyOption>&>(*config_).option();
      auto l = tproxy::New(addr, tunnel, base_.Additions());
      if (!l) return Fail(l.error());
      push(tcp_, *l);
      if (o.UDP) {
        auto u = tproxy::NewUDP(addr, tunnel, base_.Additions());
        if (!u) return Fail(u.error());
        push(udp_, *u);
      }
      return {};
    }
    case LocalKind::Tunnel: {
      const auto& o = static_cast<const inbound::Config<TunnelOption>&>(*config_).option();
      // With "tcp" and "udp" listed, one listener of each opens on the same address. An unknown
      // name is logged and skipped, so a list without a known name opens nothing and still
      // succeeds.
      for (const auto& network : o.Network) {
        if (network == "tcp") {
          // Before :: only namespaces and types are looked up, so tunnel::New reaches the
          // namespace although a parameter is also called tunnel.
          auto l = tunnel::New(addr, o.Target, o.SpecialProxy, tunnel, base_.Additions());
          if (!l) return Fail(l.error());
          push(tcp_, *l);
        } else if (network == "udp") {
          auto u = tunnel::NewUDP(addr, o.Target, o.SpecialProxy, tunnel, base_.Additions());
          if (!u) return Fail(u.error());
          push(udp_, *u);
        } else {
          log::Warnln("unknown network type: {}, passed", network);
        }
      }
      return {};
    }
  }
  return {};
}

Result<void> LocalEntry::Listen(constant::Tunnel& tunnel) {
  // One round per port: ports 80 and 81 give two addresses. The first failure returns before the
  // log line and leaves the listeners opened so far in the lists.
  for (const auto& addr : SplitAddresses(base_.RawAddress())) {
    if (auto r = listenOne(addr, tunnel); !r) return r;
  }
  const std::string name = base_.Name();
  const std::string address = Address();
  switch (kind_) {
    case LocalKind::HTTP: log::Infoln("HTTP[{}] proxy listening at: {}", name, address); break;
    case LocalKind::Socks: log::Infoln("SOCKS[{}] proxy listening at: {}", name, address); break;
    case LocalKind::Mixed: log::Infoln("Mixed(http+socks)[{}] proxy listening at: {}", name, address); break;
    case LocalKind::Redir: log::Infoln("Redir[{}] proxy listening at: {}", name, address); break;
    case LocalKind::TProxy: log::Infoln("TProxy[{}] proxy listening at: {}", name, address); break;
    case LocalKind::Tunnel: {
      const auto& o = static_cast<const inbound::Config<TunnelOption>&>(*config_).option();
      log::Infoln("Tunnel[{}]({})proxy listening at: {}", name, o.Target, address);
      break;
    }
  }
  return {};
}

std::string LocalEntry::Address() const {
  std::string out;
  auto add = [&](const std::string& s) {
    if (!out.empty()) out += ",";
    out += s;
  };
  for (const auto& l : tcp_) add(kind_ == LocalKind::Tunnel ? "tcp://" + l.address() : l.address());
  if (kind_ == LocalKind::Tunnel) {
    for (const auto& l : udp_) add("udp://" + l.address());
  }
  return out;
}

Result<void> LocalEntry::Close() {
  std::vector<Error> errs;
  const char* tcpText = kind_ == LocalKind::Redir ? "close redir listener {} err: %w" : "close tcp listener {} err: %w";
  // A failed close is noted and the loop goes on, so one error does not keep the remaining
  // listeners from being closed.
  for (const auto& l : tcp_) {
    if (auto r = l.close(); !r) {
      errs.push_back(VErrorf(tcpText, fmt::make_format_args(l.address()), r.error()));
    }
  }
  for (const auto& l : udp_) {
    if (auto r = l.close(); !r) {
      errs.push_back(VErrorf("close udp listener {} err: %w", fmt::make_format_args(l.address()), r.error()));
    }
  }
  Error joined = Error::Join(std::move(errs));
  if (joined) return Fail(joined);
  return {};
}

bool RegisterLocalKinds() {
  bool ok = true;
  // The registration stands left of &&: with ok first, one failure would short-circuit and skip
  // the kinds after it.
  auto add = [&](std::string type, ListenerKindBuilder b) { ok = RegisterListenerKind(std::move(type), std::move(b)) && ok; };
  SocksOption socks;
  socks.UDP = true;
  TProxyOption tproxy;
  tproxy.UDP = true;
  add("http", MakeListenerKind(HTTPOption{}, &NewHTTP));
  add("socks", MakeListenerKind(socks, &NewSocks));
  // Copies socks, so UDP has to be set before this line for the mixed record to have it on too.
  add("mixed", MakeListenerKind(MixedOption(socks), &NewMixed));
  add("redir", MakeListenerKind(RedirOption{}, &NewRedir));
  add("tproxy", MakeListenerKind(tproxy, &NewTProxy));
  add("tunnel", MakeListenerKind(TunnelOption{}, &NewTunnel));
  return ok;
}

}  // namespace lunvo::listener::inbound
