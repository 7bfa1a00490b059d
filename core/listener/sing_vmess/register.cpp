#include "listener/inbound/server_entries.h"
#include "listener/sing_vmess/vmess.h"
#include "log/log.h"

namespace lunvo::listener::sing_vmess {
namespace {

Result<inbound::RunningServerPtr> runVmess(const inbound::ServerStart& start) {
  const auto* o = inbound::OptionOf<inbound::VmessOption>(start);
  if (!o) return Fail("vmess: wrong option record");
  inbound::VmessOption copy = *o;
  auto base = inbound::Base::New(copy);
  if (!base) return Fail(base.error());
  config::VmessServer s;
  s.Enable = true;
  s.Listen = base->RawAddress();
  for (const auto& u : o->Users) s.Users.push_back(config::VmessUser{u.Username, u.UUID, u.AlterID});
  // Without a REALITY part in the entry, s.RealityConfig keeps its default value.
  CopyFrontOptions(*o, s);
  auto l = Listener::New(s, start.tunnel, start.additions);
  if (!l) return Fail(l.error());
  log::Infoln("Vmess[{}] proxy listening at: {}", start.name, JoinAddrs((*l)->AddrList()));
  return inbound::RunningServerPtr(std::move(*l));
}

// The top-level "vmess-config" inbound.
void installSlot() {
  listener::SetVmessServerFactory([](const config::VmessServer& s, constant::Tunnel& t) -> Result<listener::ProtocolServerPtr> {
    auto l = Listener::New(s, t);
    if (!l) return Fail(l.error());
    return listener::ProtocolServerPtr(std::move(*l));
  });
}

}  // namespace

inbound::ServerRegistration Server() { return {.kind = "vmess", .run = &runVmess, .installSlot = &installSlot}; }
void Register() { (void)inbound::RegisterServer(Server()); }

}  // namespace lunvo::listener::sing_vmess
