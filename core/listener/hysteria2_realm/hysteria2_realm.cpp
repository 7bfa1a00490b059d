#include "listener/hysteria2_realm/hysteria2_realm.h"

#include <boost/asio/co_spawn.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "adapter/inbound/listen.h"
#include "common/base/netip.h"
#include "listener/config/auth_server.h"
#include "listener/front/front.h"
#include "listener/inbound/server_entries.h"
#include "listener/kit/kit.h"
#include "log/log.h"

namespace lunvo::listener::hysteria2_realm {

namespace {

std::vector<std::string> splitComma(std::string_view s) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t i = s.find(',', start);
    out.emplace_back(s.substr(start, i == std::string_view::npos ? std::string_view::npos : i - start));
    if (i == std::string_view::npos) return out;
    start = i + 1;
  }
}

Task<void> serveOne(std::shared_ptr<Service> svc, front::ConnWrapper wrap, NetConnPtr conn) {
  if (wrap) {
    auto tls = co_await wrap(std::move(conn));
    if (!tls) co_return;
    conn = std::move(*tls);
  }
  co_await svc->ServeConn(std::move(conn));
}

Task<void> acceptLoop(std::shared_ptr<NetListener> ln, std::weak_ptr<Service> weak, front::ConnWrapper wrap,
                      std::chrono::steady_clock::duration headerTimeout) {
  kit::ErrorBackoff backoff;
  for (;;) {
    auto conn = co_await ln->Accept();
    if (!conn) {
      if (conn.error().Is(errors::NetClosed())) co_return;
      co_await Sleep(backoff.Next());
      continue;
    }
    backoff.Reset();
    auto svc = weak.lock();
    if (!svc) co_return;
    NetConnPtr c = std::move(*conn);
    // The TLS handshake shares the head's bound; the service sets its own per request after it.
    if (wrap) (void)c->SetDeadline(std::chrono::steady_clock::now() + headerTimeout);
    auto ex = c->GetExecutor();
    asio::co_spawn(ex, serveOne(std::move(svc), wrap, std::move(c)), logOnError);
  }
}

}  // namespace

bool ExposedBeyondLoopback(std::string_view address) {
  auto hp = SplitHostPort(address);
  std::string host = hp ? hp->host : std::string(address);
  if (host == "localhost") return false;
  auto ip = IpAddr::Parse(host);
  return !ip || !ip->Unmap().IsLoopback();
}

Result<std::shared_ptr<Listener>> Listener::New(const Hysteria2RealmServer& s, constant::Tunnel& /*tunnel*/,
                                                adapter::inbound::Additions /*additions*/, Timing timing) {
  ServiceOptions so;
  so.Token = s.Token;
  so.MaxRealms = s.MaxRealms;
  so.MaxRealmsPerIP = s.MaxRealmsPerIP;
  so.TrustedProxyHeader = s.TrustedProxyHeader;
  so.RealmNamePattern = s.RealmNamePattern;
  auto svc = Service::New(std::move(so), timing);
  if (!svc) return Fail(svc.error());

  front::ConnWrapper wrap;
  const bool https = !s.Certificate.empty() && !s.PrivateKey.empty();
  if (https) {
    config::AuthServer tls;
    tls.Certificate = s.Certificate;
    tls.PrivateKey = s.PrivateKey;
    tls.ClientAuthType = s.ClientAuthType;
    tls.ClientAuthCert = s.ClientAuthCert;
    tls.EchKey = s.EchKey;
    auto w = front::NewTLSWrapper(tls);
    if (!w) return Fail(w.error());
    wrap = std::move(*w);
  }

  auto self = std::shared_ptr<Listener>(new Listener());
  self->settings_ = s;
  self->service_ = std::move(*svc);
  for (const auto& addr : splitComma(s.Listen)) {
    auto ln = adapter::inbound::Listen(DefaultRuntime().executor(), Context(), "tcp", addr);
    if (!ln) {
      (void)self->Close();  // what was opened before this address
      return Fail(ln.error());
    }
    std::shared_ptr<NetListener> shared = std::move(*ln);
    self->addrs_.push_back(shared->ListenAddr().String());
    if (!https && ExposedBeyondLoopback(addr)) {
      // Tokens travel in the clear: fine on loopback or behind a TLS-terminating proxy only.
      log::Warnln("[RealmServer] listening on {} without TLS: tokens and addresses travel in the clear",
                  self->addrs_.back());
    }
    for (const auto& ex : adapter::inbound::AcceptExecutors(*shared))
      asio::co_spawn(ex, acceptLoop(shared, self->service_, wrap, timing.HeaderTimeout), logOnError);
    self->listeners_.push_back(std::move(shared));
  }
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  self->stopSweep_ = std::move(cancel);
  asio::co_spawn(DefaultRuntime().executor(), Service::RunSweep(self->service_, ctx), logOnError);
  return self;
}

Listener::~Listener() { (void)Close(); }

std::vector<std::string> Listener::AddrList() const { return addrs_; }

Result<void> Listener::Close() {
  closed_ = true;
  Result<void> last;
  for (auto& l : listeners_) {
    auto r = l->Close();
    if (!r) last = r;
  }
  listeners_.clear();
  if (stopSweep_) stopSweep_();
  return last;
}

std::string Listener::Config() const {
  const auto& s = settings_;
  nlohmann::ordered_json j{{"enable", s.Enable},
                           {"listen", s.Listen},
                           {"token", s.Token},
                           {"max-realms", s.MaxRealms},
                           {"max-realms-per-ip", s.MaxRealmsPerIP},
                           {"trusted-proxy-header", s.TrustedProxyHeader},
                           {"realm-name-pattern", s.RealmNamePattern},
                           {"certificate", s.Certificate},
                           {"private-key", s.PrivateKey},
                           {"client-auth-type", s.ClientAuthType},
                           {"client-auth-cert", s.ClientAuthCert},
                           {"ech-key", s.EchKey},
                           {"alpn", s.ALPN}};
  return j.dump();
}

namespace {

Result<inbound::RunningServerPtr> runRealm(const inbound::ServerStart& start) {
  const auto* o = inbound::OptionOf<inbound::Hysteria2RealmServerOption>(start);
  if (!o) return Fail("hysteria2-realm: wrong option record");
  inbound::Hysteria2RealmServerOption copy = *o;
  auto base = inbound::Base::New(copy);
  if (!base) return Fail(base.error());
  Hysteria2RealmServer s;
  s.Enable = true;
  s.Listen = base->RawAddress();
  s.Token = o->Token;
  // The entry parser set the defaults before decoding: the values stand as found.
  s.MaxRealms = o->MaxRealms;
  s.MaxRealmsPerIP = o->MaxRealmsPerIP;
  s.TrustedProxyHeader = o->TrustedProxyHeader;
  s.RealmNamePattern = o->RealmNamePattern;
  s.Certificate = o->Certificate;
  s.PrivateKey = o->PrivateKey;
  s.ClientAuthType = o->ClientAuthType;
  s.ClientAuthCert = o->ClientAuthCert;
  s.EchKey = o->EchKey;
  s.ALPN = o->ALPN;
  auto l = Listener::New(s, start.tunnel, start.additions);
  if (!l) return Fail(l.error());
  log::Infoln("Hysteria2Realm[{}] realm server listening at: {}", start.name, fmt::join((*l)->AddrList(), ","));
  return inbound::RunningServerPtr(std::move(*l));
}

}  // namespace

inbound::ServerRegistration Server() { return {.kind = "hysteria2-realm", .run = &runRealm, .installSlot = nullptr}; }
void Register() { (void)inbound::RegisterServer(Server()); }

}  // namespace lunvo::listener::hysteria2_realm
