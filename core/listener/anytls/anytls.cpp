#include "listener/anytls/anytls.h"

#include <boost/asio/co_spawn.hpp>

#include <nlohmann/json.hpp>

#include "common/net/buffered_conn.h"
#include "listener/config/servers.h"
#include "listener/handler/server_handler.h"
#include "listener/inbound/server_entries.h"
#include "listener/kit/drain.h"
#include "log/log.h"
#include "transport/anytls/client.h"
#include "transport/anytls/session/session.h"
#include "transport/socks5/socks5.h"

namespace lunvo::listener::anytls {
namespace {

namespace as = transport::anytls::session;

Task<void> serveStream(ServicePtr service, std::string user, as::StreamPtr s) {
  auto addr = co_await transport::socks5::ReadAddr0(*s);
  if (!addr) {
    (void)s->Close();
    co_return;
  }
  if (auto ok = co_await s->HandshakeSuccess(); !ok) {
    (void)s->Close();
    co_return;
  }
  const adapter::inbound::Additions more = {adapter::inbound::WithInUser(user)};
  // ReadAddr0 gives only whole addresses.
  co_await service->Handler->HandleSocket(*transport::socks5::ToAddr(*addr, "tcp"), std::move(s), more);
}

}  // namespace

Task<void> HandleConn(ServicePtr service, NetConnPtr conn) {
  // The TLS handshake runs on this first read; the whole preamble must be in it.
  std::vector<std::byte> buf(transport::anytls::kPreambleBuffer);
  auto n = co_await conn->Read(buf);
  if (!n || *n < transport::anytls::kPreambleFixed) {
    co_await kit::DrainAfterFailedAuth(std::move(conn));
    co_return;
  }
  std::array<uint8_t, 32> hash{};
  std::memcpy(hash.data(), buf.data(), hash.size());
  auto user = service->Users.find(hash);
  // The length is big-endian: bytes 0x01 and 0x2c give 1 * 256 + 44 = 300.
  const size_t padding = size_t(uint8_t(buf[32])) << 8 | uint8_t(buf[33]);
  // The bound must be checked before the subspan below, whose length would otherwise wrap around
  // below zero.
  if (user == service->Users.end() || transport::anytls::kPreambleFixed + padding > *n) {
    // No early close that would tell a prober the preamble was read and refused.
    co_await kit::DrainAfterFailedAuth(std::move(conn));
    co_return;
  }
  (void)conn->SetDeadline(kNoDeadline);
  const auto rest = std::span(buf).subspan(transport::anytls::kPreambleFixed + padding, *n - transport::anytls::kPreambleFixed - padding);
  // The same read may already hold the session's first bytes: with 34 fixed bytes, padding of 30
  // and 100 bytes read, 36 are left. They're put back in front of the connection, or the session
  // would start in the middle of its data.
  if (!rest.empty()) {
    auto cached = buf::NewSize(rest.size());
    cached.Write(rest);
    conn = common::net::NewCachedConn(std::move(conn), std::move(cached));
  }
  const std::string name = user->second;
  // The callback holds its own copies of service and name, and each stream runs in its own
  // coroutine, so the callback returns without waiting for the stream.
  auto sess = as::Session::NewServer(std::move(conn), service->Padding, [service, name](as::StreamPtr s) {
    // Taken before the call, because s could otherwise be moved from before its executor is read.
    auto ex = s->GetExecutor();
    asio::co_spawn(ex, serveStream(service, name, std::move(s)), logOnError);
  });
  co_await sess->Serve();
  (void)sess->Close();
}

std::string AnyTLSServer::String() const {
  nlohmann::ordered_json j;
  j["enable"] = Enable;
  j["listen"] = Listen;
  if (!Users.empty()) j["users"] = Users;
  j["certificate"] = Certificate;
  j["private-key"] = PrivateKey;
  if (!ClientAuthType.empty()) j["client-auth-type"] = ClientAuthType;
  if (!ClientAuthCert.empty()) j["client-auth-cert"] = ClientAuthCert;
  j["ech-key"] = EchKey;
  if (!PaddingScheme.empty()) j["padding-scheme"] = PaddingScheme;
  return j.dump();
}

Result<std::shared_ptr<Listener>> Listener::New(const AnyTLSServer& settings, constant::Tunnel& tunnel,
                                                adapter::inbound::Additions additions) {
  auto service = std::make_shared<Service>();
  if (settings.PaddingScheme.empty()) {
    service->Padding = transport::anytls::padding::NewDefaultHolder();
  } else {
    service->Padding = std::make_shared<transport::anytls::padding::Holder>();
    if (!transport::anytls::padding::UpdatePaddingScheme(settings.PaddingScheme, *service->Padding)) {
      return Fail("incorrect padding scheme format");
    }
  }
  for (const auto& [name, password] : settings.Users) {
    // Keyed by digest, so the 32 bytes a client sends find the user directly. If two users share a
    // password, the name later in the map's order wins.
    service->Users[transport::anytls::PasswordHash(password)] = name;
  }
  auto h = handler::NewServerHandler(tunnel, constant::Type::AnyTLS, "DEFAULT-ANYTLS", std::move(additions),
                                     config::MuxOption{});
  if (!h) return Fail(h.error());
  service->Handler = std::move(*h);
  // Checked before any socket is opened, so a refusal leaves nothing bound.
  if (settings.Certificate.empty() || settings.PrivateKey.empty()) {
    return Fail("disallow using AnyTLS without certificates config");
  }
  sing_vmess::FrontConfig fc;
  fc.Listen = settings.Listen;
  fc.Certificate = settings.Certificate;
  fc.PrivateKey = settings.PrivateKey;
  fc.ClientAuthType = settings.ClientAuthType;
  fc.ClientAuthCert = settings.ClientAuthCert;
  fc.EchKey = settings.EchKey;
  // The front closes what it opened when a later address fails, and backs off on accept errors.
  auto front = sing_vmess::ServerFront::New(fc, tunnel, [service](NetConnPtr c) { return HandleConn(service, std::move(c)); });
  if (!front) return Fail(front.error());
  // Created only once the front exists, because AddrList, Close and the destructor use front_
  // without a check. The private constructor rules out make_shared.
  auto self = std::shared_ptr<Listener>(new Listener());
  self->settings_ = settings;
  self->service_ = std::move(service);
  self->front_ = std::move(*front);
  return self;
}

Listener::~Listener() { (void)Close(); }

std::vector<std::string> Listener::AddrList() const { return front_->AddrList(); }

Result<void> Listener::Close() { return front_->Close(); }

namespace {

Result<inbound::RunningServerPtr> runAnyTLS(const inbound::ServerStart& start) {
  const auto* o = inbound::OptionOf<inbound::AnyTLSOption>(start);
  // A record of another listener kind gives null here.
  if (!o) return Fail("anytls: wrong option record");
  inbound::AnyTLSOption copy = *o;
  auto base = inbound::Base::New(copy);
  if (!base) return Fail(base.error());
  AnyTLSServer s;
  s.Enable = true;
  s.Listen = base->RawAddress();
  s.Users = o->Users;
  s.Certificate = o->Certificate;
  s.PrivateKey = o->PrivateKey;
  s.ClientAuthType = o->ClientAuthType;
  s.ClientAuthCert = o->ClientAuthCert;
  s.EchKey = o->EchKey;
  s.PaddingScheme = o->PaddingScheme;
  auto l = Listener::New(s, start.tunnel, start.additions);
  if (!l) return Fail(l.error());
  log::Infoln("AnyTLS[{}] proxy listening at: {}", start.name, sing_vmess::JoinAddrs((*l)->AddrList()));
  return inbound::RunningServerPtr(std::move(*l));
}

}  // namespace

inbound::ServerRegistration Server() { return {.kind = "anytls", .run = &runAnyTLS}; }
void Register() { (void)inbound::RegisterServer(Server()); }

}  // namespace lunvo::listener::anytls
