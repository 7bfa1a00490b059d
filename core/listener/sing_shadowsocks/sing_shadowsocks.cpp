/*
 * Builds a Shadowsocks server from a config record. New lower-cases the method name, picks the
 * service that decodes streams and datagrams, adds the enabled fronts and hands it all to
 * shadowsocks::Server::New; a name it does not know goes with the whole record to the classic
 * server. Service2022 adapts the 2022 protocol server to the same Service interface as the cipher
 * services. Each datagram it opens carries a Reply2022, which takes the answers back through the
 * same session and socket.
 */
#include "listener/sing_shadowsocks/sing_shadowsocks.h"

#include "common/base/strings.h"
#include "listener/shadowsocks/classic.h"
#include "listener/sing_shadowsocks/fronts.h"
#include "ntp/clock.h"
#include "transport/shadowsocks/core/cipher.h"
#include "transport/socks5/socks5.h"

namespace lunvo::listener::sing_shadowsocks {
namespace {

namespace ss2022 = transport::shadowsocks::shadowaead2022;
using shadowsocks::Service;

// Compared byte for byte by IsAeadMethod, so entries stay in lower case and a caller lower-cases
// the name first, as New does.
constexpr std::string_view kAeadMethods[] = {
    "aes-128-gcm",   "aes-192-gcm",       "aes-256-gcm",    "chacha20-ietf-poly1305", "xchacha20-ietf-poly1305",
    "chacha8-ietf-poly1305", "xchacha8-ietf-poly1305", "rabbit128-poly1305", "aes-128-ccm", "aes-192-ccm",
    "aes-256-ccm",   "aes-128-gcm-siv",   "aes-256-gcm-siv", "aegis-128l",            "aegis-256",
    "aez-384",       "deoxys-ii-256-128", "lea-128-gcm",    "lea-192-gcm",            "lea-256-gcm",
    "ascon128",      "ascon128a",
};

// Answers one client address. It shares ownership of the protocol server, the session and the
// socket, because answers may come long after OpenPacket has returned.
class Reply2022 final : public constant::WriteBack {
public:
  Reply2022(std::shared_ptr<ss2022::Server> s, std::shared_ptr<ss2022::Server::Session> session,
            std::shared_ptr<NetPacketConn> pc, Addr to)
      : s_(std::move(s)), session_(std::move(session)), pc_(std::move(pc)), to_(std::move(to)) {}
  Task<Result<size_t>> WriteBack(std::span<const std::byte> b, const Addr& from) override {
    auto src = transport::socks5::ParseAddrToSocksAddr(&from);
    if (!from.IsValid() || !src) co_return Fail("address is invalid");
    auto d = s_->PackReply(*session_, *src, b);
    if (!d) co_return Fail(d.error());
    auto w = co_await pc_->WriteTo(*d, to_);
    if (!w) co_return Fail(w.error());
    // The count is of the caller's payload, not of the longer sealed packet that went out.
    co_return b.size();
  }

private:
  std::shared_ptr<ss2022::Server> s_;
  std::shared_ptr<ss2022::Server::Session> session_;
  std::shared_ptr<NetPacketConn> pc_;
  Addr to_;
};

class Service2022 final : public Service {
public:
  explicit Service2022(std::shared_ptr<ss2022::Server> s) : s_(std::move(s)) {}

  Task<Result<Stream>> OpenStream(NetConnPtr&& conn) const override {
    auto a = co_await s_->Accept(std::move(conn));
    if (!a) co_return Fail(a.error());
    auto dst = shadowsocks::SocksToAddr(a->destination);
    if (!dst) co_return Fail(ss2022::ErrBadRequest());
    co_return Stream{std::move(a->conn), std::move(*dst), std::move(a->user)};
  }

  Result<Datagram> OpenPacket(std::span<std::byte> d, const Addr& from,
                              const std::shared_ptr<NetPacketConn>& pc) const override {
    auto o = s_->OpenPacket(d);
    if (!o) return Fail(o.error());
    std::span<const uint8_t> addr(reinterpret_cast<const uint8_t*>(o->address.data()), o->address.size());
    auto dst = shadowsocks::SocksToAddr(addr);
    if (!dst) return Fail(ss2022::ErrBadRequest());
    // The payload is copied into its own vector, so the datagram does not lean on the receive
    // buffer d once this call returns.
    return Datagram{std::move(*dst), std::vector<std::byte>(o->payload.begin(), o->payload.end()), o->user,
                    std::make_shared<Reply2022>(s_, o->session, pc, from)};
  }

private:
  std::shared_ptr<ss2022::Server> s_;
};

// ShadowTLS outside, then simple-obfs.
Task<Result<NetConnPtr>> chainFronts(shadowsocks::StreamFront outer, shadowsocks::StreamFront inner, NetConnPtr c) {
  auto a = co_await outer(std::move(c));
  if (!a) co_return Fail(a.error());
  co_return co_await inner(std::move(*a));
}

}  // namespace

bool IsAeadMethod(std::string_view name) {
  for (auto m : kAeadMethods)
    if (m == name) return true;
  return false;
}

Result<shadowsocks::ServicePtr> New2022Service(std::string_view method, std::string_view password,
                                               ss2022::Clock clock) {
  if (!clock) {
    clock = [] {
      return std::chrono::duration_cast<std::chrono::seconds>(ntp::Now().time_since_epoch()).count();
    };
  }
  std::vector<ss2022::User> users;
  std::string_view identity = password;
  if (const size_t colon = password.find(':'); colon != std::string_view::npos) {
    identity = password.substr(0, colon);
    // Walks the keys after the first colon. For "id:a:b" start is 3, next is 4 and "a" is taken;
    // then start is 5, find gives npos, min cuts it to the size 6, "b" is taken, and start becomes
    // 7, which ends the loop. A trailing colon yields one empty key, because start may equal the
    // size.
    for (size_t start = colon + 1; start <= password.size();) {
      const size_t next = std::min(password.find(':', start), password.size());
      users.push_back({"", std::string(password.substr(start, next - start))});
      start = next + 1;
    }
  }
  auto s = ss2022::Server::New(method, identity, users, std::move(clock));
  if (!s) return Fail(s.error());
  return shadowsocks::ServicePtr(std::make_shared<Service2022>(std::move(*s)));
}

Result<shadowsocks::ServerPtr> New(const config::ShadowsocksServer& record, constant::Tunnel& tunnel,
                                   adapter::inbound::Additions additions) {
  // Done ahead of the method choice so that the classic server gets the default inbound name too.
  additions = shadowsocks::DefaultAdditions(std::move(additions));
  shadowsocks::Options o;
  const std::string method = AsciiLower(record.Cipher);
  if (method == "none") {
    auto c = transport::shadowsocks::core::PickCipher("dummy", {}, record.Password);
    if (!c) return Fail(c.error());
    o.service = shadowsocks::NewCipherService(*c);
  } else if (IsAeadMethod(method)) {
    auto c = transport::shadowsocks::core::PickCipher(method, {}, record.Password);
    if (!c) return Fail(c.error());
    o.service = shadowsocks::NewCipherService(*c);
  } else if (ss2022::Server::IsMethod(method)) {
    auto s = New2022Service(method, record.Password);
    if (!s) return Fail(s.error());
    o.service = std::move(*s);
  } else {
    // Leaves before the front handling below: the classic server is given the record and reads its
    // front settings from there.
    return shadowsocks::New(record, tunnel, std::move(additions));
  }
  if (record.ShadowTLS.Enable) {
    auto front = ShadowTLSFront(record.ShadowTLS, tunnel);
    if (!front) return Fail(front.error());
    o.front = std::move(*front);
  }
  if (record.SimpleObfs.Enable) {
    auto front = shadowsocks::SimpleObfsFront(record.SimpleObfs.Mode);
    if (!front) return Failf("unsupported simple obfs mode: {}", record.SimpleObfs.Mode);
    if (o.front) {
      o.front = [outer = std::move(o.front), inner = std::move(*front)](NetConnPtr c) {
        // Passes copies of both fronts, since the lambda may run for many connections; chainFronts
        // takes them by value, so its coroutine frame owns them while it is suspended.
        return chainFronts(outer, inner, std::move(c));
      };
    } else {
      o.front = std::move(*front);
    }
  }
  // Must stay ahead of the kcptun branch, which overrides it.
  o.udp = record.Udp;
  if (record.KcpTun.Enable) {
    // kcptun rides on UDP: every address gets a UDP socket serving it and no TCP listener.
    auto front = KcptunFront(record.KcpTun);
    if (!front) return Fail(front.error());
    o.packetFront = std::move(*front);
    o.udp = true;
    o.tcp = false;
  }
  return shadowsocks::Server::New(record, std::move(o), tunnel, std::move(additions));
}

}  // namespace lunvo::listener::sing_shadowsocks
