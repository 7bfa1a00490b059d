/*
 * Connects the Shadowsocks server to the two places that start one: a listener entry of kind
 * "shadowsocks" and the top-level inbound slot. Both paths end in New with a config record and
 * wrap the server it returns in a Running, which serves two interfaces at once. An entry's options
 * are first copied field by field into that record, while the slot receives a finished record and
 * passes no additions, so its connections get the default inbound name. An error from New goes
 * back to the caller, and no Running is made.
 */
#include "listener/inbound/server_entries.h"
#include "listener/inbound/server_runner.h"
#include "listener/manager/manager.h"
#include "listener/sing_shadowsocks/sing_shadowsocks.h"
#include "log/log.h"

namespace lunvo::listener::sing_shadowsocks {
namespace {

// One running server as the listener entries and the top-level slot see it.
class Running final : public inbound::RunningServer, public ProtocolServer {
public:
  explicit Running(shadowsocks::ServerPtr s) : s_(std::move(s)) {}
  std::vector<std::string> AddrList() const override { return s_->AddrList(); }
  Result<void> Close() override { return s_->Close(); }

private:
  shadowsocks::ServerPtr s_;
};

config::ShadowTLS buildShadowTLS(const inbound::ShadowTLS& o) {
  config::ShadowTLS s;
  s.Enable = o.Enable;
  s.Version = o.Version;
  s.Password = o.Password;
  // The list stays unset when the entry has none, so the record keeps the difference between no
  // list and an empty one.
  if (o.Users) {
    s.Users.emplace();
    for (const auto& u : *o.Users) s.Users->push_back({u.Name, u.Password});
  }
  s.Handshake = {o.Handshake.Dest, o.Handshake.Proxy};
  for (const auto& [name, h] : o.HandshakeForServerName) s.HandshakeForServerName[name] = {h.Dest, h.Proxy};
  s.StrictMode = o.StrictMode;
  s.WildcardSNI = o.WildcardSNI;
  return s;
}

config::KcpTun buildKcpTun(const inbound::KcpTun& o) {
  config::KcpTun k;
  k.Enable = o.Enable;
  k.Key = o.Key;
  k.Crypt = o.Crypt;
  k.Mode = o.Mode;
  k.Conn = o.Conn;
  k.AutoExpire = o.AutoExpire;
  k.ScavengeTTL = o.ScavengeTTL;
  k.MTU = o.MTU;
  k.RateLimit = o.RateLimit;
  k.SndWnd = o.SndWnd;
  k.RcvWnd = o.RcvWnd;
  k.DataShard = o.DataShard;
  k.ParityShard = o.ParityShard;
  k.DSCP = o.DSCP;
  k.NoComp = o.NoComp;
  k.AckNodelay = o.AckNodelay;
  k.NoDelay = o.NoDelay;
  k.Interval = o.Interval;
  k.Resend = o.Resend;
  k.NoCongestion = o.NoCongestion;
  k.SockBuf = o.SockBuf;
  k.SmuxVer = o.SmuxVer;
  k.SmuxBuf = o.SmuxBuf;
  k.FrameSize = o.FrameSize;
  k.StreamBuf = o.StreamBuf;
  k.KeepAlive = o.KeepAlive;
  return k;
}

Result<inbound::RunningServerPtr> runEntry(const inbound::ServerStart& start) {
  const auto* o = inbound::OptionOf<inbound::ShadowSocksOption>(start);
  if (!o) return Fail("shadowsocks entry without its options");
  inbound::BaseOption base = *o;
  auto b = inbound::Base::New(base);
  if (!b) return Fail(b.error());
  config::ShadowsocksServer r;
  r.Enable = true;
  // The server splits Listen at commas and opens its sockets on each part.
  r.Listen = b->RawAddress();
  r.Password = o->Password;
  r.Cipher = o->Cipher;
  r.Udp = o->UDP;
  r.MuxOption.Padding = o->MuxOption.Padding;
  r.MuxOption.Brutal = {o->MuxOption.Brutal.Enabled, o->MuxOption.Brutal.Up, o->MuxOption.Brutal.Down};
  if (o->ShadowTLS) r.ShadowTLS = buildShadowTLS(*o->ShadowTLS);
  if (o->KcpTun) r.KcpTun = buildKcpTun(*o->KcpTun);
  r.SimpleObfs = {o->SimpleObfs.Enable, o->SimpleObfs.Mode};
  auto s = New(r, start.tunnel, start.additions);
  if (!s) return Fail(s.error());
  std::string addrs;
  for (const auto& a : (*s)->AddrList()) addrs += (addrs.empty() ? "" : ",") + a;
  log::Infoln("ShadowSocks[{}] proxy listening at: {}", start.name, addrs);
  return inbound::RunningServerPtr(std::make_shared<Running>(std::move(*s)));
}

// The top-level "ss-config" inbound.
void installSlot() {
  SetShadowsocksServerFactory(
      [](const config::ShadowsocksServer& r, constant::Tunnel& t) -> Result<ProtocolServerPtr> {
        auto s = New(r, t, {});
        if (!s) return Fail(s.error());
        return ProtocolServerPtr(std::make_shared<Running>(std::move(*s)));
      });
}

}  // namespace

inbound::ServerRegistration Server() { return {.kind = "shadowsocks", .run = &runEntry, .installSlot = &installSlot}; }
void Register() { (void)inbound::RegisterServer(Server()); }

}  // namespace lunvo::listener::sing_shadowsocks
