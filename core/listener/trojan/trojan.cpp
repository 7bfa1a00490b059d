/*
 * Authenticates an accepted stream by its 58-byte head and passes its request to the shared
 * service's handler: a connect as a stream, a UDP associate wrapped as a packet connection, a
 * multiplex as a smux session whose streams go through the same request reader. Listener::New
 * fills in the service (users, cipher, handler) before it makes the front, because the front's
 * callback gives each stream to HandleConn together with that service. Coroutines hold the service
 * by shared pointer, so a stream does not depend on the Listener staying alive. runTrojan turns an
 * option record into the settings New takes.
 */
#include "listener/trojan/trojan.h"

#include <openssl/crypto.h>

#include <boost/asio/co_spawn.hpp>

#include <nlohmann/json.hpp>

#include "common/base/async_lock.h"
#include "common/base/stream_packet_conn.h"
#include "common/net/read_full.h"
#include "listener/inbound/server_entries.h"
#include "listener/kit/drain.h"
#include "log/log.h"
#include "transport/smux/smux.h"
#include "transport/socks5/socks5.h"
#include "transport/trojan/trojan.h"
#include "listener/handler/server_handler.h"

namespace lunvo::listener::trojan {
namespace {

using common::net::ReadFull;

// The datagrams of a UDP-associate stream: address (SOCKS form), length, CR LF, payload; the
// same framing back, one frame per reply, replies taking turns.
class UdpConn final : public StreamPacketConn {
public:
  // The base class is built first and has already taken c, so the mutex gets its executor from
  // conn_; c is empty by then.
  explicit UdpConn(NetConnPtr&& c) : StreamPacketConn(std::move(c)), mu_(std::make_unique<AsyncMutex>(conn_->GetExecutor())) {}
  // Reads one whole frame. A failure part-way leaves the stream inside a frame, so the next call
  // would not start at an address.
  Task<Result<std::pair<size_t, Addr>>> ReadFrom(std::span<std::byte> buf) override {
    auto a = co_await transport::socks5::ReadAddr0(*conn_);
    if (!a) co_return Fail(a.error());
    std::array<std::byte, 4> lenCrlf{};
    if (auto r = co_await ReadFull(*conn_, lenCrlf); !r) co_return Fail(r.error());
    // Big-endian: the bytes 0x01 0x02 give 1 * 256 + 2 = 258.
    const size_t length = size_t(uint8_t(lenCrlf[0])) << 8 | uint8_t(lenCrlf[1]);
    if (length > buf.size()) co_return Failf("trojan: datagram of {} bytes is too long", length);
    // An empty datagram is valid: it reads no payload and returns length 0 with its address.
    if (length > 0) {
      if (auto r = co_await ReadFull(*conn_, buf.first(length)); !r) co_return Fail(r.error());
    }
    auto to = toAddr(*a);
    if (!to) co_return Fail("trojan: invalid datagram address");
    co_return std::pair{length, std::move(*to)};
  }
  // The address is converted before the lock is asked for, so one that has no SOCKS form fails
  // without waiting for other replies.
  Task<Result<size_t>> WriteTo(std::span<const std::byte> b, const Addr& to) override {
    auto a = transport::trojan::SocksAddr(to);
    if (!a) co_return Fail(a.error());
    co_await QuietCancellation();
    // Held for the whole frame: two replies writing at once could mix their bytes, and the client
    // would lose the frame boundaries. A lock that is not granted is reported as a closed
    // connection.
    const bool locked = co_await mu_->Lock();
    if (!locked) co_return Fail(errors::NetClosed());
    auto w = co_await transport::trojan::WritePacket(*conn_, *a, b);
    // Released before the result is returned, so a failed write also lets the next reply have its
    // turn.
    mu_->Unlock();
    co_return w;
  }

private:
  // In the SOCKS form a domain is the type, a length byte, then the name; a length of 0 is an
  // empty name, which is no destination.
  static std::optional<Addr> toAddr(const transport::socks5::Addr& a) {
    if (a.size() > 1 && a[0] == transport::socks5::AtypDomainName && a[1] == 0) return std::nullopt;
    return transport::socks5::ToAddr(a, "udp");
  }
  std::unique_ptr<AsyncMutex> mu_;
};

// The key's owner, or none; every user's key is compared, in constant time each.
std::optional<std::string> lookup(const Service& s, std::span<const std::byte> key) {
  std::optional<std::string> found;
  for (const auto& [k, name] : s.Users) {
    // Reads 56 bytes from both sides without checking their sizes: key must be at least that long,
    // and so must every stored key.
    if (CRYPTO_memcmp(k.data(), key.data(), 56) == 0) found = name;
  }
  return found;
}

// Declared ahead because the two coroutines refer to each other: a multiplex request starts
// serveMuxStream, which reads its request here again.
Task<void> handleRequest(ServicePtr service, NetConnPtr conn, std::string user, bool top);

Task<void> serveMuxStream(ServicePtr service, NetConnPtr stream, std::string user) {
  co_await handleRequest(std::move(service), std::move(stream), std::move(user), false);
}

// Reads command, address and, only when top is set, CR LF; top means the request directly follows
// the key. The coroutine owns conn, so an early return drops the stream without an answer.
Task<void> handleRequest(ServicePtr service, NetConnPtr conn, std::string user, bool top) {
  std::array<std::byte, 2> crlf{};
  std::array<std::byte, 1> cmd{};
  if (auto r = co_await ReadFull(*conn, cmd); !r) co_return;
  const uint8_t command = uint8_t(cmd[0]);
  if (command != transport::trojan::kCommandTCP && command != transport::trojan::kCommandUDP &&
      (command != kCommandMux || !top)) {
    co_return;  // an unknown command, or a multiplex inside a multiplex stream
  }
  auto addr = co_await transport::socks5::ReadAddr0(*conn);
  if (!addr) co_return;
  // A request inside a multiplex stream ends with its address. Reading two more bytes there would
  // swallow the start of the payload.
  if (top) {
    if (auto r = co_await ReadFull(*conn, crlf); !r) co_return;
  }
  // The request is in: from here on the stream is the client's.
  (void)conn->SetDeadline(kNoDeadline);
  const adapter::inbound::Additions more = {adapter::inbound::WithInUser(user)};
  if (command == transport::trojan::kCommandTCP) {
    // ReadAddr0 gives only whole addresses.
    co_await service->Handler->HandleSocket(*transport::socks5::ToAddr(*addr, "tcp"), std::move(conn), more);
    co_return;
  }
  if (command == transport::trojan::kCommandUDP) {
    // The user travels in the context here, where the connect branch passes it as an addition.
    handler::ConnContext ctx;
    ctx.User = user;
    // Taken before conn is moved into the packet connection.
    const Addr src = conn->RemoteAddr();
    auto pc = std::make_unique<UdpConn>(std::move(conn));
    // Each stream is an association of its own: its packets share one source, no other.
    auto r = co_await service->Handler->NewPacketConnection(std::move(pc), src, Addr(), ctx);
    if (!r) service->Handler->NewError(r.error());
    co_return;
  }
  transport::smux::Config cfg;
  cfg.Version = 1;
  cfg.KeepAliveDisabled = true;
  auto session = transport::smux::Server(std::move(conn), cfg);
  if (!session) co_return;
  // Each stream gets a coroutine of its own, so a long-lived one does not hold up the next accept.
  // The loop ends when accepting fails, and the session is closed after it.
  for (;;) {
    auto st = co_await (*session)->AcceptStream();
    if (!st) break;
    // Fetched in its own statement: the arguments of one call have no fixed order, so the stream
    // might already be moved away.
    auto ex = (*st)->GetExecutor();
    asio::co_spawn(ex, serveMuxStream(service, std::move(*st), user), logOnError);
  }
  (void)(*session)->Close();
}

}  // namespace

Task<void> HandleConn(ServicePtr service, NetConnPtr conn) {
  // Kept before the cipher layer takes ownership. Without a cipher it points to the same object as
  // conn; with one it is the stream underneath.
  NetConn* carrier = conn.get();
  if (service->Cipher) conn = service->Cipher->StreamConn(std::move(conn));
  std::array<std::byte, 56 + 2> head{};
  auto r = co_await ReadFull(*conn, head);
  std::optional<std::string> user;
  // A head cut short leaves user empty, so it takes the same path as an unknown key.
  if (r) user = lookup(*service, std::span(head).first(56));
  if (!user) {
    // The stream below the Shadowsocks layer is drained: that layer fails on its next chunk.
    co_await kit::DrainAfterFailedAuth(std::move(conn), carrier);
    co_return;
  }
  // The two bytes after the key are the request's CR LF; their values are not checked.
  co_await handleRequest(std::move(service), std::move(conn), std::move(*user), true);
}

std::string TrojanServer::String() const {
  nlohmann::ordered_json j;
  j["Enable"] = Enable;
  j["Listen"] = Listen;
  // Filled before the next key is added: ordered_json keeps its members in a vector, so adding one
  // may move them and leave this reference dangling.
  auto& users = j["Users"] = nlohmann::ordered_json::array();
  for (const auto& u : Users) users.push_back({{"Username", u.Username}, {"Password", u.Password}});
  j["WsPath"] = WsPath;
  j["GrpcServiceName"] = GrpcServiceName;
  j["Certificate"] = Certificate;
  j["PrivateKey"] = PrivateKey;
  j["ClientAuthType"] = ClientAuthType;
  j["ClientAuthCert"] = ClientAuthCert;
  j["EchKey"] = EchKey;
  j["RealityConfig"] = config::ToJson(RealityConfig);
  j["MuxOption"] = config::ToJson(MuxOption);
  j["TrojanSSOption"] = {{"Enabled", TrojanSSOption.Enabled}, {"Method", TrojanSSOption.Method},
                         {"Password", TrojanSSOption.Password}};
  return j.dump();
}

Result<std::shared_ptr<Listener>> Listener::New(const TrojanServer& settings, constant::Tunnel& tunnel,
                                                adapter::inbound::Additions additions) {
  auto h = handler::NewServerHandler(tunnel, constant::Type::Trojan, "DEFAULT-TROJAN", std::move(additions), settings.MuxOption);
  if (!h) return Fail(h.error());
  auto service = std::make_shared<Service>();
  service->Handler = std::move(*h);
  for (const auto& u : settings.Users) {
    const std::string key = transport::trojan::Key(u.Password);
    bool replaced = false;
    // One entry per key, in order of first appearance: alice/x, bob/y, carol/x become carol (in
    // alice's place) and bob.
    for (auto& [k, name] : service->Users) {
      if (k == key) {
        name = u.Username;  // of two users with one password, the later one's name is kept
        replaced = true;
      }
    }
    if (!replaced) service->Users.emplace_back(key, u.Username);
  }
  const auto& ss = settings.TrojanSSOption;
  if (ss.Enabled) {
    if (ss.Password.empty()) return Fail("empty password");
    auto c = transport::shadowsocks::core::PickCipher(ss.Method.empty() ? "AES-128-GCM" : ss.Method, {}, ss.Password);
    if (!c) return Fail(c.error());
    service->Cipher = std::move(*c);
  }
  const bool tls = !settings.Certificate.empty() && !settings.PrivateKey.empty();
  // Refuses settings with no certificate, key, Reality key or Shadowsocks layer. With just one of
  // certificate and key set, the last comparison is false, so that case goes on to
  // ServerFront::New.
  if (!tls && settings.RealityConfig.PrivateKey.empty() && !ss.Enabled &&
      settings.Certificate.empty() == settings.PrivateKey.empty()) {
    return Fail("disallow using Trojan without both certificates/reality/ss config");
  }
  auto front = sing_vmess::ServerFront::New(sing_vmess::FrontConfigOf(settings), tunnel, [service](NetConnPtr c) { return HandleConn(service, std::move(c)); });
  if (!front) return Fail(front.error());
  // The constructor is private, so make_shared cannot reach it.
  auto self = std::shared_ptr<Listener>(new Listener());
  self->settings_ = settings;
  self->service_ = std::move(service);
  self->front_ = std::move(*front);
  return self;
}

// A Listener closed by hand is closed again here, so the front's Close runs twice. New sets front_
// before it returns the object, hence no null check.
Listener::~Listener() { (void)Close(); }

std::vector<std::string> Listener::AddrList() const { return front_->AddrList(); }

Result<void> Listener::Close() { return front_->Close(); }

namespace {

Result<inbound::RunningServerPtr> runTrojan(const inbound::ServerStart& start) {
  const auto* o = inbound::OptionOf<inbound::TrojanOption>(start);
  if (!o) return Fail("trojan: wrong option record");
  inbound::TrojanOption copy = *o;
  auto base = inbound::Base::New(copy);
  if (!base) return Fail(base.error());
  TrojanServer s;
  s.Enable = true;
  s.Listen = base->RawAddress();
  for (const auto& u : o->Users) s.Users.push_back(TrojanUser{u.Username, u.Password});
  sing_vmess::CopyFrontOptions(*o, s);
  // Filled by position: the values must follow the field order of TrojanSSOption.
  s.TrojanSSOption = {o->SSOption.Enabled, o->SSOption.Method, o->SSOption.Password};
  auto l = Listener::New(s, start.tunnel, start.additions);
  if (!l) return Fail(l.error());
  log::Infoln("Trojan[{}] proxy listening at: {}", start.name, sing_vmess::JoinAddrs((*l)->AddrList()));
  return inbound::RunningServerPtr(std::move(*l));
}

}  // namespace

inbound::ServerRegistration Server() { return {.kind = "trojan", .run = &runTrojan}; }
void Register() { (void)inbound::RegisterServer(Server()); }

}  // namespace lunvo::listener::trojan
