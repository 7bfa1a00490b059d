/*
 * Serves Shadowsocks with one cipher picked from a record. New wraps the cipher in a CipherService
 * and passes that to Server::New with the optional simple-obfs front. For a stream, OpenStream
 * decrypts, reads the destination and then checks the salt for replay. For a datagram,
 * WrapPacketConn supplies the decrypting connection, so OpenPacket works on plain text and only
 * splits off the destination. Answers go back through Reply, which shares the packet connection
 * and remembers the client's address.
 */
#include "listener/shadowsocks/classic.h"

#include <cstring>

#include "common/replay/bloom.h"
#include "transport/shadowsocks/shadowaead/conn.h"
#include "transport/shadowsocks/shadowstream/stream.h"
#include "transport/simpleobfs/http.h"
#include "transport/simpleobfs/tls.h"
#include "transport/socks5/socks5.h"

namespace lunvo::listener::shadowsocks {
namespace {

Task<Result<NetConnPtr>> httpObfsFront(NetConnPtr c) { co_return transport::simpleobfs::NewHTTPObfsServer(std::move(c)); }
Task<Result<NetConnPtr>> tlsObfsFront(NetConnPtr c) { co_return transport::simpleobfs::NewTLSObfsServer(std::move(c)); }

class Reply final : public constant::WriteBack {
public:
  Reply(std::shared_ptr<NetPacketConn> pc, Addr to) : pc_(std::move(pc)), to_(std::move(to)) {}
  // Sends the source address in SOCKS form followed by the payload, so 100 bytes from an IPv4
  // source leave as 107 (one type byte, four address bytes, two port bytes, payload). The result
  // counts the payload alone, which is what the caller passed in.
  Task<Result<size_t>> WriteBack(std::span<const std::byte> b, const Addr& from) override {
    auto src = transport::socks5::ParseAddrToSocksAddr(&from);
    if (!from.IsValid() || !src) co_return Fail("address is invalid");
    std::vector<std::byte> out(src->size() + b.size());
    std::memcpy(out.data(), src->data(), src->size());
    // An empty span may hold a null pointer, which memcpy must not get even for zero bytes.
    if (!b.empty()) std::memcpy(out.data() + src->size(), b.data(), b.size());
    auto w = co_await pc_->WriteTo(out, to_);
    if (!w) co_return Fail(w.error());
    co_return b.size();
  }

private:
  std::shared_ptr<NetPacketConn> pc_;
  Addr to_;
};

// The salt (or IV) a stream of the cipher table started with; empty for the dummy cipher.
std::span<const uint8_t> peerSalt(const NetConn& c) {
  if (const auto* a = dynamic_cast<const transport::shadowsocks::shadowaead::Conn*>(&c)) return a->PeerSalt();
  if (const auto* s = dynamic_cast<const transport::shadowsocks::shadowstream::Conn*>(&c)) return s->PeerIV();
  return {};
}

class CipherService final : public Service {
public:
  explicit CipherService(transport::shadowsocks::core::CipherPtr c) : cipher_(std::move(c)) {
    // An empty key marks the dummy cipher. The filter sits behind a shared_ptr so that the const
    // OpenStream can still add to it.
    if (!cipher_->Key().empty())
      salts_ = std::make_shared<common::replay::RotatingBloom>(kSaltFilterCapacity, kSaltFilterFalsePositiveRate);
  }

  Task<Result<Stream>> OpenStream(NetConnPtr&& conn) const override {
    auto c = cipher_->StreamConn(std::move(conn));
    // The address comes first: reading it pulls in and opens the start of the stream, so peerSalt
    // has a salt to return afterwards.
    auto target = co_await transport::socks5::ReadAddr0(*c);
    if (!target) co_return Fail(target.error());
    // The salt counts once its request has opened (an AEAD chunk authenticated it), so a
    // stranger's bytes never fill the filter. A replay repeats the client's bytes exactly.
    if (salts_ && !salts_->CheckAndAdd(peerSalt(*c))) co_return Fail("shadowsocks: replayed request");
    auto dst = SocksToAddr(*target);
    if (!dst) co_return Fail("shadowsocks: bad destination");
    co_return Stream{std::move(c), std::move(*dst), {}};
  }

  NetPacketConnPtr WrapPacketConn(NetPacketConnPtr&& pc) const override { return cipher_->PacketConn(std::move(pc)); }

  Result<Datagram> OpenPacket(std::span<std::byte> d, const Addr& from,
                              const std::shared_ptr<NetPacketConn>& pc) const override {
    std::span<const uint8_t> b(reinterpret_cast<const uint8_t*>(d.data()), d.size());
    auto a = transport::socks5::SplitAddr(b);
    if (!a) return Fail("shadowsocks: bad datagram destination");
    auto dst = SocksToAddr(*a);
    if (!dst) return Fail("shadowsocks: bad datagram destination");
    // d is only a view of the caller's buffer, so the payload is copied out. With an IPv4
    // destination the header is 7 bytes, and a 20-byte datagram leaves 13.
    auto rest = d.subspan(a->size());
    return Datagram{std::move(*dst), std::vector<std::byte>(rest.begin(), rest.end()), {},
                    std::make_shared<Reply>(pc, from)};
  }

private:
  transport::shadowsocks::core::CipherPtr cipher_;
  std::shared_ptr<common::replay::RotatingBloom> salts_;  // none for the dummy cipher
};

}  // namespace

ServicePtr NewCipherService(transport::shadowsocks::core::CipherPtr cipher) {
  return std::make_shared<CipherService>(std::move(cipher));
}

std::optional<StreamFront> SimpleObfsFront(const std::string& mode) {
  if (mode == "http") return StreamFront(&httpObfsFront);
  if (mode == "tls") return StreamFront(&tlsObfsFront);
  return std::nullopt;
}

Result<ServerPtr> New(const config::ShadowsocksServer& record, constant::Tunnel& tunnel,
                      adapter::inbound::Additions additions) {
  auto cipher = transport::shadowsocks::core::PickCipher(record.Cipher, {}, record.Password);
  if (!cipher) return Fail(cipher.error());
  Options o;
  o.service = NewCipherService(*cipher);
  // An unknown mode is an error only when the front is enabled; a disabled one leaves o.front
  // unset and its mode unread.
  if (record.SimpleObfs.Enable) {
    auto front = SimpleObfsFront(record.SimpleObfs.Mode);
    if (!front) return Failf("unsupported simple obfs mode: {}", record.SimpleObfs.Mode);
    o.front = std::move(*front);
  }
  o.udp = record.Udp;
  return Server::New(record, std::move(o), tunnel, std::move(additions));
}

}  // namespace lunvo::listener::shadowsocks
