/*
 * Turns a "vless" listener entry into a running server: the registration carries runVless, which
 * checks the option record's type, fills a VlessServer from it and returns the Listener that New
 * has opened.
 */
#include "listener/inbound/server_entries.h"
#include "listener/sing_vless/vless.h"
#include "log/log.h"

namespace lunvo::listener::sing_vless {
namespace {

Result<inbound::RunningServerPtr> runVless(const inbound::ServerStart& start) {
  const auto* o = inbound::OptionOf<inbound::VlessOption>(start);
  if (!o) return Fail("vless: wrong option record");
  inbound::VlessOption copy = *o;
  auto base = inbound::Base::New(copy);
  if (!base) return Fail(base.error());
  VlessServer s;
  s.Enable = true;
  s.Listen = base->RawAddress();
  for (const auto& u : o->Users) s.Users.push_back(VlessUser{u.Username, u.UUID, u.Flow});
  s.Decryption = o->Decryption;
  s.XHTTPConfig = o->XHTTPConfig;
  sing_vmess::CopyFrontOptions(*o, s);
  auto l = Listener::New(s, start.tunnel, start.additions);
  if (!l) return Fail(l.error());
  log::Infoln("Vless[{}] proxy listening at: {}", start.name, sing_vmess::JoinAddrs((*l)->AddrList()));
  // Whoever holds this pointer owns the server: when the last reference goes, ~Listener closes the
  // front and the decryption instance.
  return inbound::RunningServerPtr(std::move(*l));
}

}  // namespace

inbound::ServerRegistration Server() { return {.kind = "vless", .run = &runVless}; }
void Register() { (void)inbound::RegisterServer(Server()); }

}  // namespace lunvo::listener::sing_vless
