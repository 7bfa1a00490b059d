/*
 * Turns an ssr proxy entry into an adapter and layers its connections. The factory picks the
 * cipher first, then the obfs, then the protocol, because each step supplies values the next one
 * takes: key and IV length for the obfs, its overhead for the protocol. The adapter keeps the
 * three objects and uses them for each connection it opens. A stream ends up as protocol over
 * cipher over obfs; a packet connection is protocol over cipher, wrapped once more to add and
 * strip addresses.
 */
#include "adapter/outbound/shadowsocksr/shadowsocksr.h"

#include <cstring>

#include "adapter/outbound/socks5/codec.h"
#include "adapter/parser.h"
#include "common/net/forwarding_conn.h"

namespace lunvo::adapter::outbound {

namespace {

namespace ss = transport::shadowsocks;

// SSR datagrams: the destination as a SOCKS address, then the payload; every one goes to the
// server. A reply must name an IP source.
class ssrPacketConn final : public common::net::ForwardingPacketConn {
public:
  ssrPacketConn(NetPacketConnPtr&& inner, lunvo::Addr server) : BasicForwardingPacketConn(std::move(inner)), server_(std::move(server)) {}

  Task<Result<size_t>> WriteTo(std::span<const std::byte> b, const lunvo::Addr& to) override {
    auto addr = socks5::ParseAddrToSocksAddr(to);
    if (addr.empty()) co_return Fail("address is invalid");
    auto pkt = socks5::EncodeUDPPacket(addr, b);
    if (!pkt) co_return Fail(pkt.error());
    // SOCKS5 puts two reserved bytes and a fragment byte ahead of the address in a UDP packet. SSR
    // datagrams start at the address, so sending begins at byte 3. The count returned is the
    // caller's payload, not the longer wire length.
    auto w = co_await inner_->WriteTo(std::span(*pkt).subspan(3), server_);
    if (!w) co_return Fail(w.error());
    co_return b.size();
  }

  // The reply lands in the caller's buffer with its address still in front, so b needs room for 7
  // or 19 bytes beyond the payload. With 107 bytes from an IPv4 source, split gives 7, n is 100
  // and the payload moves down to the start; memmove is used because the two ranges can overlap.
  Task<Result<std::pair<size_t, lunvo::Addr>>> ReadFrom(std::span<std::byte> b) override {
    auto r = co_await inner_->ReadFrom(b);
    if (!r) co_return Fail(r.error());
    auto from = split(b.first(r->first));
    if (!from) co_return Fail(from.error());
    const size_t n = r->first - from->second;
    std::memmove(b.data(), b.data() + from->second, n);
    co_return std::pair{n, from->first};
  }

  Task<Result<PacketRead>> WaitReadFrom() override {
    auto r = co_await inner_->WaitReadFrom();
    if (!r) co_return Fail(r.error());
    auto from = split(r->data.Bytes());
    if (!from) co_return Fail(from.error());  // the buffer goes back as r ends
    r->data.Advance(from->second);
    r->from = from->first;
    co_return std::move(*r);
  }
  Task<Result<lunvo::Addr>> ReadPacket(buf::Buffer& b) override { return NetPacketConn::ReadPacket(b); }
  Task<Result<void>> WritePacket(buf::Buffer&& b, const lunvo::Addr& to) override {
    return NetPacketConn::WritePacket(std::move(b), to);
  }

private:
  // The source address at the head of a reply and its length.
  static Result<std::pair<lunvo::Addr, size_t>> split(std::span<const std::byte> p) {
    if (p.empty()) return Fail("parse addr error");
    const auto* d = reinterpret_cast<const uint8_t*>(p.data());
    size_t len = 0;
    // The type byte, the address and the two port bytes: 1 + 4 + 2 = 7 for IPv4, 1 + 16 + 2 = 19
    // for IPv6.
    if (d[0] == 1) len = 7;
    else if (d[0] == 4) len = 19;
    else return Fail("parse addr error");  // a domain source (type 3) or an unknown type
    // Must come before first(len), which is undefined on a shorter span.
    if (p.size() < len) return Fail("parse addr error");
    auto a = socks5::ReadSocksAddr(p.first(len));
    if (!a) return Fail("parse addr error");
    auto from = socks5::ToUDPAddr(a->first);
    if (!from) return Fail("parse addr error");
    return std::pair{*from, len};
  }

  lunvo::Addr server_;
};

}  // namespace

ShadowSocksR::ShadowSocksR(BaseOption base, const ShadowSocksROption& option, ss::core::CipherPtr cipher,
                           transport::ssr::obfs::ObfsPtr obfs, transport::ssr::protocol::ProtocolPtr protocol)
    : StreamAdapter(std::move(base), option), cipher_(std::move(cipher)), obfs_(std::move(obfs)),
      protocol_(std::move(protocol)) {}

Task<Result<NetConnPtr>> ShadowSocksR::StreamConnContext(Context, NetConnPtr conn, constant::MetadataPtr metadata) {
  auto addr = SerializesSocksAddr(*metadata);
  if (!addr) co_return Fail(addr.error());
  NetConnPtr c = cipher_->StreamConn(obfs_->StreamConn(std::move(conn)));
  std::vector<uint8_t> iv;
  // The stream cipher's write IV has to be taken before c moves into the protocol layer, which is
  // given the same IV. For another kind of connection iv stays empty.
  if (auto* stream = dynamic_cast<ss::shadowstream::Conn*>(c.get())) {
    auto got = stream->ObtainWriteIV();
    if (!got) co_return Fail(got.error());
    iv = std::move(*got);
  }
  c = protocol_->StreamConn(std::move(c), std::move(iv));
  if (auto w = co_await c->Write(std::as_bytes(std::span(*addr))); !w) co_return Fail(w.error());
  co_return std::move(c);
}

Task<Result<constant::PacketConnPtr>> ShadowSocksR::ListenPacketContext(Context ctx, constant::MetadataPtr metadata) {
  if (auto r = co_await ResolveUDP(ctx, metadata); !r) co_return Fail(r.error());
  auto server = co_await ResolveUDPAddr(ctx, "udp", addr_, prefer_);
  if (!server) co_return Fail(server.error());
  auto pc = co_await GetDialer()->ListenPacket(ctx, "udp", "", server->ToAddrPort());
  if (!pc) co_return Fail(pc.error());
  // Outgoing datagrams pass ssrPacketConn, then the protocol, then the cipher; replies come back
  // the other way.
  NetPacketConnPtr stack = protocol_->PacketConn(cipher_->PacketConn(std::move(*pc)));
  co_return NewPacketConn(std::make_unique<ssrPacketConn>(std::move(stack), *server), *this);
}

Result<std::shared_ptr<ShadowSocksR>> NewShadowSocksR(const ShadowSocksROption& in) {
  ShadowSocksROption option = in;
  // Only this exact spelling is renamed, and the key derivation below compares with "dummy" just
  // as strictly.
  if (option.Cipher == "none") option.Cipher = "dummy";
  const std::string addr = JoinHostPort(option.Server, option.Port);
  auto cipher = ss::core::PickCipher(option.Cipher, {}, option.Password);
  if (!cipher) return Fail(Errorf("ssr {} cipher: {} initialize error: %w", cipher.error(), addr, option.Cipher));
  std::vector<uint8_t> key;
  size_t ivSize = 0;
  if (option.Cipher == "dummy") {
    // The obfs and the protocol take a key even when nothing is encrypted, so 16 bytes are derived
    // from the password; ivSize stays 0.
    key = ss::core::Kdf(option.Password, 16);
  } else {
    // Refuses ciphers that PickCipher accepts but that have no stream IV size, such as
    // aes-128-gcm.
    const auto iv = (*cipher)->StreamIVSize();
    if (!iv) return Failf("{} is not none or a supported stream cipher in ssr", option.Cipher);
    key = (*cipher)->Key();
    ivSize = *iv;
  }
  auto obfs = transport::ssr::obfs::PickObfs(
      option.Obfs, {.Host = option.Server, .Port = option.Port, .Key = key, .IVSize = ivSize, .Param = option.ObfsParam});
  if (!obfs) return Fail(Errorf("ssr {} initialize obfs error: %w", obfs.error(), addr));
  auto protocol = transport::ssr::protocol::PickProtocol(
      option.Protocol, {.Key = key, .Overhead = obfs->overhead, .Param = option.ProtocolParam});
  if (!protocol) return Fail(Errorf("ssr {} initialize protocol error: %w", protocol.error(), addr));
  auto base = NewBaseOption(option, option.Name, addr, constant::AdapterType::ShadowsocksR, option.UDP);
  return std::make_shared<ShadowSocksR>(std::move(base), option, std::move(*cipher), std::move(obfs->obfs),
                                        std::move(*protocol));
}

void RegisterShadowSocksR() {
  RegisterProxyKind("ssr", MakeProxyKind<ShadowSocksROption>([](const ShadowSocksROption& o) -> Result<ProxyAdapterPtr> {
                      auto a = NewShadowSocksR(o);
                      if (!a) return Fail(a.error());
                      return ProxyAdapterPtr(std::move(*a));
                    }));
}

}  // namespace lunvo::adapter::outbound
